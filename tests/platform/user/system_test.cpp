// Messages, tokens, folders, code pages, thread priority, device interfaces
// and fault injection.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ostrel::platform::testing {

namespace {


// Sets an environment variable for a scope, restoring what was there.
class scoped_env {
public:
    scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~scoped_env() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string narrow(const std::wstring& wide) {
    std::string out(wide.size() * 4 + 1, '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// --- FormatMessageA ----------------------------------------------------------

std::optional<std::string> system_text(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0) return std::nullopt;
    std::string copy(text, length);
    EXPECT_EQ(LocalFree(text), nullptr);
    return copy;
}

TEST(messages, codes_the_product_meets_have_texts_ending_as_windows_texts_do) {
    no_faults clean;
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                       ERROR_DISK_FULL, ERROR_ALREADY_EXISTS, ERROR_HANDLES_CLOSED, ERROR_DEVICE_NOT_CONNECTED,
                       ERROR_NO_SYSTEM_RESOURCES, ERROR_INVALID_PARAMETER, ERROR_HANDLE_EOF}) {
        SCOPED_TRACE(code);
        auto text = system_text(code);
        ASSERT_TRUE(text.has_value());
        ASSERT_GE(text->size(), 4u);
        EXPECT_EQ(text->substr(text->size() - 3), ".\r\n");
    }
}

TEST(messages, unknown_codes_and_injected_failures_give_no_text) {
    no_faults clean;
    EXPECT_FALSE(system_text(0x20001234));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    ostrel::user::fault::inject(ostrel::user::fault::call::FormatMessageA, ERROR_MR_MID_NOT_FOUND);
    EXPECT_FALSE(system_text(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(system_text(ERROR_ACCESS_DENIED));
    // Without ALLOCATE_BUFFER the caller's buffer must hold text and terminator.
    char small[4];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// --- Tokens ------------------------------------------------------------------

// The elevation the token reports, or nullopt when the check itself failed.
std::optional<bool> token_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    TOKEN_ELEVATION elevation{};
    DWORD length = sizeof elevation;
    BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length);
    EXPECT_TRUE(CloseHandle(token));
    if (!ok) return std::nullopt;
    EXPECT_EQ(length, sizeof elevation);
    return elevation.TokenIsElevated != 0;
}

TEST(tokens, elevated_exactly_when_the_effective_user_is_root) {
    no_faults clean;
    EXPECT_EQ(token_elevated(), std::optional<bool>(geteuid() == 0));
    if (geteuid() != 0) GTEST_SKIP() << "an unprivileged user cannot be checked as root";
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(token_elevated() == std::optional<bool>(false) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the token of an ordinary user is not elevated";
}

TEST(tokens, failures_of_the_token_calls) {
    no_faults clean;
    ostrel::user::fault::inject(ostrel::user::fault::call::OpenProcessToken, ERROR_ACCESS_DENIED);
    EXPECT_EQ(token_elevated(), std::nullopt);
    ostrel::user::fault::inject(ostrel::user::fault::call::GetTokenInformation, ERROR_ACCESS_DENIED);
    EXPECT_EQ(token_elevated(), std::nullopt);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, 2, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, sizeof elevation);
    CloseHandle(token);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), 0, &token));
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "querying needs TOKEN_QUERY";
    CloseHandle(token);
}

// --- SHGetFolderPathW and CreateDirectoryW -----------------------------------

TEST(folders, application_data_follows_the_xdg_rules) {
    no_faults clean;
    temp_dir dir;
    mkdir(dir.path("data").c_str(), 0755);
    mkdir(dir.path("home").c_str(), 0755);
    mkdir(dir.path("home/.local").c_str(), 0755);
    mkdir(dir.path("home/.local/share").c_str(), 0755);
    mkdir(dir.path("bare").c_str(), 0755);
    struct folder_case {
        const char* name;
        std::optional<std::string> data_home;
        std::optional<std::string> home;
        std::optional<std::string> expected;  // nullopt: fails
    } cases[] = {
        {"XDG_DATA_HOME first", dir.path("data"), dir.path("home"), dir.path("data")},
        {"else HOME/.local/share", std::nullopt, dir.path("home"), dir.path("home/.local/share")},
        {"a relative XDG_DATA_HOME is ignored", "data", dir.path("home"), dir.path("home/.local/share")},
        {"a missing XDG_DATA_HOME is passed over", dir.path("gone"), dir.path("home"), dir.path("home/.local/share")},
        {"no folder at all", std::nullopt, dir.path("bare"), std::nullopt},
        {"no variables", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_env data_home("XDG_DATA_HOME", c.data_home);
        scoped_env home("HOME", c.home);
        WCHAR path[MAX_PATH] = {};
        HRESULT result = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
        if (c.expected) {
            EXPECT_EQ(result, S_OK);
            EXPECT_EQ(narrow(path), *c.expected);
        } else {
            EXPECT_TRUE(FAILED(result));
        }
    }
    scoped_env data_home("XDG_DATA_HOME", dir.path("data"));
    WCHAR path[MAX_PATH];
    ostrel::user::fault::inject(ostrel::user::fault::call::SHGetFolderPathW, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG)
        << "only the application-data folder is known";
}

TEST(folders, create_directory_reports_what_is_in_the_way) {
    no_faults clean;
    temp_dir dir;
    write_file(dir.path("plain"), {1});
    struct directory_case {
        const char* name;
        std::string path;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"a new folder", dir.path("ostrel"), TRUE, 0},
        {"the same folder again", dir.path("ostrel"), FALSE, ERROR_ALREADY_EXISTS},
        {"a file of that name", dir.path("plain"), FALSE, ERROR_ALREADY_EXISTS},
        {"a missing parent", dir.path("missing/ostrel"), FALSE, ERROR_PATH_NOT_FOUND},
        {"a file as parent", dir.path("plain/ostrel"), FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring wide(c.path.begin(), c.path.end());
        EXPECT_EQ(CreateDirectoryW(wide.c_str(), nullptr), c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    std::wstring folder = dir.wide("ostrel");
    std::wstring file = dir.wide("plain");
    EXPECT_NE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(GetFileAttributesW(dir.wide("none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// --- Code pages --------------------------------------------------------------

TEST(code_pages, invalid_bytes_survive_the_round_trip_through_wide_strings) {
    const std::string cases[] = {
        "plain ascii",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // valid UTF-8
        "\xff\xfe\x80",                               // bytes no UTF-8 starts with
        "\xc3",                                       // a sequence cut short
        "\xc0\xaf",                                   // an overlong '/'
        "\xed\xb2\x80",                               // an encoded surrogate, itself an escape's value
        "\xf4\x90\x80\x80",                           // beyond U+10FFFF
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        for (UINT code_page : {CP_ACP, CP_UTF8}) {
            int wide_length = MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
            ASSERT_GT(wide_length, 0);
            std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
            ASSERT_EQ(MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                                          wide_length),
                      wide_length);
            int narrow_length = WideCharToMultiByte(code_page, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
            std::string back(static_cast<std::size_t>(narrow_length), '\0');
            ASSERT_EQ(WideCharToMultiByte(code_page, 0, wide.data(), wide_length, back.data(), narrow_length, nullptr,
                                          nullptr),
                      narrow_length);
            EXPECT_EQ(back, bytes);
        }
    }
    // A valid sequence decodes to its code point, one per wchar_t.
    wchar_t euro[2] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xe2\x82\xac", -1, euro, 2), 2) << "-1 counts the terminator";
    EXPECT_EQ(euro[0], L'\u20AC');
}

TEST(code_pages, lengths_and_errors_follow_windows) {
    char small[2];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, small, sizeof small, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, "?", &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "UTF-8 has no default character";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- Thread priority ---------------------------------------------------------

TEST(thread_priority, levels_are_kept_and_map_to_nice_values_where_allowed) {
    no_faults clean;
    // On a thread of its own: a changed nice value must not outlive the test.
    std::thread([] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
        int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        if (geteuid() == 0) {
            EXPECT_EQ(nice, -20);
        }
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), 10) << "lowering is always allowed";

        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(0x40), THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        ostrel::user::fault::inject(ostrel::user::fault::call::SetThreadPriority, ERROR_ACCESS_DENIED);
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_LOWEST) << "a refused change changes nothing";
    }).join();
}

// --- Device interfaces -------------------------------------------------------

// {3d64181a-9697-4e38-908e-2fa01c85e437}
GUID adapter_class() {
    return GUID{0x3D64181A, 0x9697, 0x4E38, {0x90, 0x8E, 0x2F, 0xA0, 0x1C, 0x85, 0xE4, 0x37}};
}

int bound_socket(const std::string& path, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (listening && listen(fd, 4) != 0) return -1;
    return fd;
}

std::vector<std::string> listed(ULONG flags, CONFIGRET* size_result = nullptr) {
    GUID guid = adapter_class();
    ULONG length = 0;
    CONFIGRET result = CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, flags);
    if (size_result != nullptr) *size_result = result;
    if (result != CR_SUCCESS) return {};
    std::vector<WCHAR> buffer(length, L'\0');
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), length, flags) != CR_SUCCESS) return {};
    EXPECT_EQ(buffer.back(), L'\0');
    std::vector<std::string> paths;
    for (const WCHAR* at = buffer.data(); *at != L'\0'; at += std::wcslen(at) + 1) paths.push_back(narrow(at));
    std::size_t expected_length = 1;
    for (const auto& path : paths) expected_length += path.size() + 1;
    EXPECT_EQ(length, expected_length) << "the size call counts every string, terminator and the final empty string";
    return paths;
}

TEST(device_interfaces, only_sockets_a_process_listens_on_are_present_in_sorted_order) {
    no_faults clean;
    temp_dir dir;
    scoped_env device_dir("OSTREL_DEVICE_DIR", dir.path());
    EXPECT_TRUE(listed(CM_GET_DEVICE_INTERFACE_LIST_PRESENT).empty()) << "no class folder: nothing present";

    const std::string folder = dir.path("{3d64181a-9697-4e38-908e-2fa01c85e437}");
    mkdir(folder.c_str(), 0755);
    int second = bound_socket(folder + "/b-adapter", true);
    int first = bound_socket(folder + "/a-adapter", true);
    int not_listening = bound_socket(folder + "/c-bound", false);
    int crashed = bound_socket(folder + "/d-stale", true);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(not_listening, 0);
    ASSERT_GE(crashed, 0);
    close(crashed);  // the socket file stays behind, as after a crash
    write_file(folder + "/e-file", {1});

    EXPECT_EQ(listed(CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              (std::vector<std::string>{folder + "/a-adapter", folder + "/b-adapter"}));
    EXPECT_EQ(listed(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES),
              (std::vector<std::string>{folder + "/a-adapter", folder + "/b-adapter", folder + "/c-bound",
                                        folder + "/d-stale"}));

    // An interface that appears between the two calls makes the buffer too small.
    GUID guid = adapter_class();
    ULONG length = 0;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<WCHAR> buffer(length);
    int third = bound_socket(folder + "/f-new", true);
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_BUFFER_SMALL));
    for (int fd : {first, second, not_listening, third}) close(fd);
    EXPECT_TRUE(listed(CM_GET_DEVICE_INTERFACE_LIST_PRESENT).empty()) << "closed sockets are no longer present";
}

TEST(device_interfaces, injected_configuration_manager_failures) {
    no_faults clean;
    CONFIGRET result = CR_SUCCESS;
    ostrel::user::fault::inject(ostrel::user::fault::call::CM_Get_Device_Interface_List_SizeW, CR_FAILURE);
    EXPECT_TRUE(listed(CM_GET_DEVICE_INTERFACE_LIST_PRESENT, &result).empty());
    EXPECT_EQ(result, static_cast<CONFIGRET>(CR_FAILURE));
    GUID guid = adapter_class();
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, 0x10), static_cast<CONFIGRET>(CR_INVALID_FLAG));
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(nullptr, &guid, nullptr, 0), static_cast<CONFIGRET>(CR_INVALID_POINTER));
}

// --- Fault injection ---------------------------------------------------------

TEST(fault_injection, counts_skips_and_clears) {
    no_faults clean;
    ASSERT_TRUE(ostrel::user::fault::supported());
    auto create = [] {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event != nullptr) CloseHandle(event);
        return event != nullptr;
    };
    ostrel::user::fault::inject(ostrel::user::fault::call::CreateEventW, ERROR_NO_SYSTEM_RESOURCES, 2, 1);
    EXPECT_TRUE(create());
    EXPECT_FALSE(create());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_FALSE(create());
    EXPECT_TRUE(create());
    EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::CreateEventW), 2u);

    ostrel::user::fault::inject(ostrel::user::fault::call::CreateEventW, ERROR_NO_SYSTEM_RESOURCES, ostrel::user::fault::always);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(create());
    ostrel::user::fault::clear(ostrel::user::fault::call::CreateEventW);
    EXPECT_TRUE(create());
    {
        ostrel::user::fault::scoped failing(ostrel::user::fault::call::CreateEventW, ERROR_NO_SYSTEM_RESOURCES, ostrel::user::fault::always);
        EXPECT_FALSE(create());
    }
    EXPECT_TRUE(create());
}

}  // namespace

}  // namespace ostrel::platform::testing
