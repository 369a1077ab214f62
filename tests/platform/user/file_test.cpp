// CreateFileW and the file calls the image store makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/linux/file_object.h"
#include "test_support.h"

namespace ostrel::platform::testing {

namespace {


constexpr DWORD image_access = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD image_flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;

off_t size_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The descriptor's status flags, from the layer's own object.
int status_flags(HANDLE handle) {
    auto ref = ostrel::user::handles::reference(handle);
    auto* file = ref.as<ostrel::user::file_object>();
    return file != nullptr ? fcntl(file->descriptor(), F_GETFL) : -1;
}

// Runs `body` in a child process; its result is the child's exit code.
int in_child(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What CreateFileW left: 0 for a handle, else the last error (all below 256 here).
int open_result(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                DWORD flags = FILE_FLAG_OVERLAPPED) {
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    CloseHandle(handle);
    return 0;
}

class files : public ::testing::Test {
protected:
    no_faults clean;
    temp_dir dir;
};

TEST_F(files, dispositions_open_create_and_truncate_as_on_windows) {
    struct disposition_case {
        DWORD disposition;
        bool exists;
        DWORD expected_error;  // GetLastError after the call, success or not
        bool opens;
        off_t size_after;  // -1: no file
    } cases[] = {
        {CREATE_NEW, true, ERROR_FILE_EXISTS, false, 10},
        {CREATE_NEW, false, ERROR_SUCCESS, true, 0},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, 0},
        {CREATE_ALWAYS, false, ERROR_SUCCESS, true, 0},
        {OPEN_EXISTING, true, ERROR_SUCCESS, true, 10},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, -1},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, 10},
        {OPEN_ALWAYS, false, ERROR_SUCCESS, true, 0},
        {TRUNCATE_EXISTING, true, ERROR_SUCCESS, true, 0},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? ", file exists" : ", no file"));
        const std::string path = dir.path("f");
        unlink(path.c_str());
        if (c.exists) write_file(path, std::vector<unsigned char>(10, 'x'));
        SetLastError(12345);
        handle_guard file(CreateFileW(dir.wide("f").c_str(), image_access, FILE_SHARE_READ, nullptr, c.disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_EQ(file.get() != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.expected_error);
        EXPECT_EQ(size_of(path), c.size_after);
    }
}

TEST_F(files, open_failures_carry_the_code_windows_reports) {
    write_file(dir.path("plain"), {1, 2, 3});
    mkdir(dir.path("folder").c_str(), 0755);
    write_file(dir.path("private"), {1});
    chmod(dir.path("private").c_str(), 0600);
    const std::wstring long_name = dir.wide(std::string(300, 'n'));
    struct failure_case {
        const char* name;
        std::wstring path;
        DWORD access;
        DWORD disposition;
        DWORD expected;
    } cases[] = {
        {"missing file", dir.wide("absent"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"missing folder", dir.wide("absent/f"), GENERIC_READ, OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"a file used as folder", dir.wide("plain/f"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"a folder opened as file", dir.wide("folder"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"a folder opened for writing", dir.wide("folder"), image_access, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {"name too long", long_name, GENERIC_READ, OPEN_ALWAYS, ERROR_FILENAME_EXCED_RANGE},
        {"empty name", L"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"unknown disposition", dir.wide("plain"), GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
        {"truncating without write access", dir.wide("plain"), GENERIC_READ, TRUNCATE_EXISTING,
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_result(c.path, c.access, share_all, c.disposition), static_cast<int>(c.expected));
    }
    // Permissions: only a user the file does not admit is refused.
    const int as_other_user = in_child([&] {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 200;
        return open_result(dir.wide("private"), GENERIC_READ, share_all);
    });
    if (geteuid() == 0) {
        EXPECT_EQ(as_other_user, static_cast<int>(ERROR_ACCESS_DENIED));
    }
}

// Windows refuses write access to a read-only file for every user, so root
// (who may write any file on Linux) is refused here too, and the refused
// open leaves the file as it was. Reading it is still allowed.
TEST_F(files, a_read_only_file_refuses_write_access_even_to_root) {
    const std::string path = dir.path("read-only");
    write_file(path, std::vector<unsigned char>(10, 'r'));
    chmod(path.c_str(), 0444);
    ASSERT_NE(GetFileAttributesW(dir.wide("read-only").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    struct access_case {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD expected;  // 0: a handle
    } cases[] = {
        {"write access", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"the image store's access", image_access, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {"write data only", FILE_WRITE_DATA, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"overwrite", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"truncate", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_ACCESS_DENIED},
        {"read access", GENERIC_READ, OPEN_EXISTING, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_result(dir.wide("read-only"), c.access, share_all, c.disposition),
                  static_cast<int>(c.expected));
        EXPECT_EQ(size_of(path), 10);
    }
    // One write permission bit is enough for the file not to be read-only.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(open_result(dir.wide("read-only"), image_access, share_all), 0);
}

TEST_F(files, share_modes_hold_between_processes) {
    const std::wstring image = dir.wide("image");
    // Open as the image store opens: other processes may only read.
    handle_guard held(CreateFileW(image.c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, image_flags,
                                  nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
    struct share_case {
        const char* name;
        DWORD access;
        DWORD share;
        DWORD expected;
    } cases[] = {
        {"a second writer", image_access, share_all, ERROR_SHARING_VIOLATION},
        {"a writer alone", GENERIC_WRITE, share_all, ERROR_SHARING_VIOLATION},
        {"a reader sharing everything", GENERIC_READ, share_all, ERROR_SUCCESS},
        {"a reader denying writers", GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {"a reader denying readers", GENERIC_READ, FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
        {"an open for attributes only", 0, 0, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_child([&] { return open_result(image, c.access, c.share); }), static_cast<int>(c.expected));
        // The same within one process: each open is its own.
        EXPECT_EQ(open_result(image, c.access, c.share), static_cast<int>(c.expected));
    }
    // The reverse direction: a reader that denies writers keeps the image store out.
    held.close();
    EXPECT_EQ(in_child([&] { return open_result(image, image_access, FILE_SHARE_READ, OPEN_ALWAYS, image_flags); }),
              0)
        << "closing the handle ends its share mode";
    handle_guard reader(CreateFileW(image.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(in_child([&] { return open_result(image, image_access, FILE_SHARE_READ, OPEN_ALWAYS, image_flags); }),
              static_cast<int>(ERROR_SHARING_VIOLATION));
}

TEST_F(files, a_refused_open_does_not_truncate) {
    write_file(dir.path("kept"), std::vector<unsigned char>(100, 'k'));
    handle_guard held(CreateFileW(dir.wide("kept").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
    for (DWORD disposition : {DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}}) {
        EXPECT_EQ(open_result(dir.wide("kept"), GENERIC_WRITE, share_all, disposition, 0),
                  static_cast<int>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(size_of(dir.path("kept")), 100);
    }
}

TEST_F(files, unbuffered_write_through_maps_to_o_direct_and_o_dsync) {
    if (!supports_direct_io(dir.path()))
        GTEST_SKIP() << "the file system here refuses O_DIRECT";
    handle_guard image(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   image_flags, nullptr));
    ASSERT_NE(image.get(), INVALID_HANDLE_VALUE);
    EXPECT_NE(status_flags(image.get()) & O_DIRECT, 0);
    EXPECT_NE(status_flags(image.get()) & O_DSYNC, 0);
}

TEST_F(files, a_file_system_refusing_o_direct_gets_buffered_write_through_io) {
    ostrel::user::fault::inject(ostrel::user::fault::call::DirectIo, 0);
    handle_guard image(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   image_flags, nullptr));
    ASSERT_NE(image.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::DirectIo), 1u);
    EXPECT_EQ(status_flags(image.get()) & O_DIRECT, 0);
    EXPECT_NE(status_flags(image.get()) & O_DSYNC, 0);
}

// A read whose routine notes its error.
struct noted_read {
    OVERLAPPED overlapped{};  // first: the routine finds the rest from it
    int runs = 0;
    DWORD error = 0;
};

void WINAPI note_read(DWORD error, DWORD, LPOVERLAPPED overlapped) {
    auto* read = reinterpret_cast<noted_read*>(overlapped);
    ++read->runs;
    read->error = error;
}

// Keeps unbuffered writes of the image store's kind in flight until killed:
// after the first completes it says so on `ready`.
[[noreturn]] void write_until_killed(const std::wstring& image, int ready) {
    constexpr DWORD chunk = 1 << 20;
    constexpr int in_flight = 32;
    HANDLE file = CreateFileW(image.c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, image_flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) _exit(1);
    void* buffer = std::aligned_alloc(4096, chunk);
    std::memset(buffer, 0x5a, chunk);
    static noted_read writes[in_flight];
    for (int i = 0; i < in_flight; ++i) {
        writes[i].overlapped.Offset = static_cast<DWORD>(i) * chunk;
        if (!WriteFileEx(file, buffer, chunk, &writes[i].overlapped, note_read)) _exit(1);
    }
    for (bool told = false;;) {
        SleepEx(INFINITE, TRUE);
        for (auto& w : writes)
            if (w.runs > 0) {
                w.runs = 0;
                if (!told) told = ::write(ready, "x", 1) == 1;
                WriteFileEx(file, buffer, chunk, &w.overlapped, note_read);
            }
    }
}

// Windows ends a handle's share access when the handle closes, or when its
// process ends, whatever still refers to the file: a transfer the kernel has
// not finished (an io_uring ends its requests only after their process has
// gone), another descriptor of the same open.
TEST_F(files, share_mode_ends_with_the_handle_whatever_else_still_holds_its_file) {
    const std::wstring image = dir.wide("image");
    struct holder_case {
        const char* name;
        // Opens the image as the image store does and ends that handle while
        // something else still holds its file; returns that holder's end.
        std::function<std::function<void()>()> close_while_held;
    } cases[] = {
        {"another descriptor of the open",
         [&]() -> std::function<void()> {
             HANDLE held = CreateFileW(image.c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                       image_flags, nullptr);
             if (held == INVALID_HANDLE_VALUE) {
                 ADD_FAILURE() << "the image did not open";
                 return [] {};
             }
             auto ref = ostrel::user::handles::reference(held);
             const int duplicate = dup(ref.as<ostrel::user::file_object>()->descriptor());
             CloseHandle(held);
             return [duplicate] { close(duplicate); };
         }},
        {"a process killed with unbuffered writes in flight",
         [&]() -> std::function<void()> {
             int ready[2];
             if (pipe2(ready, O_CLOEXEC) != 0) return [] {};
             const pid_t writer = fork();
             if (writer == 0) write_until_killed(image, ready[1]);
             char told = 0;
             const bool started = ::read(ready[0], &told, 1) == 1;
             close(ready[0]);
             close(ready[1]);
             kill(writer, SIGKILL);
             int status = 0;
             waitpid(writer, &status, 0);
             EXPECT_TRUE(started) << "the writer never had a write completed";
             return [] {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = c.close_while_held();
        // At once, as a restarted program opens its image.
        EXPECT_EQ(in_child([&] { return open_result(image, image_access, FILE_SHARE_READ, OPEN_ALWAYS, image_flags); }),
                  0);
        EXPECT_EQ(open_result(image, image_access, FILE_SHARE_READ, OPEN_ALWAYS, image_flags), 0);
        release();
    }
}

TEST_F(files, an_unaligned_unbuffered_read_completes_with_invalid_parameter) {
    if (!supports_direct_io(dir.path()))
        GTEST_SKIP() << "the file system here refuses O_DIRECT";
    if (!enforces_direct_io_alignment(dir.path()))
        GTEST_SKIP() << "the file system here does not enforce unbuffered alignment";
    write_file(dir.path("image"), std::vector<unsigned char>(8192, 1));
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "O_DIRECT refused" : "O_DIRECT");
        if (refused) ostrel::user::fault::inject(ostrel::user::fault::call::DirectIo, 0);
        handle_guard image(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, image_flags, nullptr));
        ASSERT_NE(image.get(), INVALID_HANDLE_VALUE);
        void* storage = std::aligned_alloc(4096, 8192);
        noted_read read;
        ASSERT_TRUE(ReadFileEx(image.get(), static_cast<char*>(storage) + 1, 4096, &read.overlapped, note_read));
        while (read.runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
        EXPECT_EQ(read.error, refused ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        std::free(storage);
    }
}

// CancelIoEx finds a transfer still pending and only asks: the transfer
// still completes, as its file completes it, and its routine runs. Once it
// has completed there is nothing to find.
TEST_F(files, cancel_io_asks_for_a_pending_transfer_which_still_completes) {
    write_file(dir.path("data"), std::vector<unsigned char>(4096, 7));
    handle_guard file(CreateFileW(dir.wide("data").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    std::vector<unsigned char> buffer(4096);
    noted_read read;
    ASSERT_TRUE(ReadFileEx(file.get(), buffer.data(), 4096, &read.overlapped, note_read));
    EXPECT_TRUE(CancelIoEx(file.get(), &read.overlapped));
    while (read.runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(buffer[4095], 7);

    handle_guard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct cancel_case {
        const char* name;
        HANDLE handle;
        LPOVERLAPPED overlapped;
        DWORD expected;
    } cases[] = {
        {"a completed transfer", file.get(), &read.overlapped, ERROR_NOT_FOUND},
        {"every transfer of the handle", file.get(), nullptr, ERROR_NOT_SUPPORTED},
        {"an event", event.get(), &read.overlapped, ERROR_INVALID_HANDLE},
        {"no handle", INVALID_HANDLE_VALUE, &read.overlapped, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(CancelIoEx(c.handle, c.overlapped));
        EXPECT_EQ(GetLastError(), c.expected);
    }
}

TEST_F(files, image_is_marked_sparse_and_sized_as_the_image_store_does) {
    constexpr LONGLONG image_size = 0x10000000;
    handle_guard image(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   image_flags, nullptr));
    ASSERT_NE(image.get(), INVALID_HANDLE_VALUE);
    handle_guard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(image.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResultEx(image.get(), &overlapped, &returned, INFINITE, TRUE);
    EXPECT_TRUE(ok);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "the request's event is set";
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_TRUE(GetOverlappedResultEx(image.get(), &overlapped, &returned, INFINITE, TRUE));

    LARGE_INTEGER size;
    size.QuadPart = image_size;
    ASSERT_TRUE(SetFilePointerEx(image.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(image.get()));
    struct stat status;
    ASSERT_EQ(stat(dir.path("image").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, image_size);
    EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the size is not allocated";

    // Opened again, the image is reported as existing.
    image.close();
    SetLastError(0);
    handle_guard again(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   image_flags, nullptr));
    EXPECT_NE(again.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(files, device_control_and_size_calls_fail_as_windows_does) {
    handle_guard image(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   FILE_FLAG_OVERLAPPED, nullptr));
    handle_guard reader(CreateFileW(dir.wide("image").c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    handle_guard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    LARGE_INTEGER distance{};
    LARGE_INTEGER position{};
    struct control_case {
        const char* name;
        std::function<BOOL()> call;
        DWORD expected;
    } cases[] = {
        {"unknown control code", [&] { return DeviceIoControl(image.get(), 0x90000, nullptr, 0, nullptr, 0, &returned, nullptr); },
         ERROR_INVALID_FUNCTION},
        {"sparse without write access", [&] { return DeviceIoControl(reader.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr); },
         ERROR_ACCESS_DENIED},
        {"no byte count and no OVERLAPPED", [&] { return DeviceIoControl(image.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"device control on an event", [&] { return DeviceIoControl(event.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr); },
         ERROR_INVALID_HANDLE},
        {"pointer before the start", [&] {
             distance.QuadPart = -1;
             return SetFilePointerEx(image.get(), distance, &position, FILE_BEGIN);
         }, ERROR_NEGATIVE_SEEK},
        {"unknown move method", [&] { return SetFilePointerEx(image.get(), distance, &position, 7); },
         ERROR_INVALID_PARAMETER},
        {"end of file without write access", [&] { return SetEndOfFile(reader.get()); }, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.expected);
    }
    // Moves relative to the pointer and to the end.
    distance.QuadPart = 100;
    ASSERT_TRUE(SetFilePointerEx(image.get(), distance, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(image.get()));
    distance.QuadPart = -10;
    ASSERT_TRUE(SetFilePointerEx(image.get(), distance, &position, FILE_END));
    EXPECT_EQ(position.QuadPart, 90);
    distance.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(image.get(), distance, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 95);
}

TEST_F(files, injected_failures_of_file_calls) {
    handle_guard image(CreateFileW(dir.wide("image").c_str(), image_access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_NE(image.get(), INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = 4096;
    DWORD returned;
    struct injected_case {
        ostrel::user::fault::call which;
        std::function<bool()> fails;
    } cases[] = {
        {ostrel::user::fault::call::CreateFileW, [&] { return open_result(dir.wide("other"), image_access, 0, OPEN_ALWAYS) != 0; }},
        {ostrel::user::fault::call::DeviceIoControl,
         [&] { return !DeviceIoControl(image.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr); }},
        {ostrel::user::fault::call::SetFilePointerEx, [&] { return !SetFilePointerEx(image.get(), size, nullptr, FILE_BEGIN); }},
        {ostrel::user::fault::call::SetEndOfFile, [&] { return !SetEndOfFile(image.get()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.which));
        // Fails the second and third call only.
        ostrel::user::fault::inject(c.which, ERROR_WRITE_PROTECT, 2, 1);
        EXPECT_FALSE(c.fails());
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
        EXPECT_TRUE(c.fails());
        EXPECT_FALSE(c.fails());
        EXPECT_EQ(ostrel::user::fault::fired(c.which), 2u);
    }
    EXPECT_EQ(size_of(dir.path("other")), 0) << "only the first, uninjected open created it";
}

TEST_F(files, names_that_are_not_utf8_reach_the_file_system_unchanged) {
    const std::string raw_name = std::string("caf\xe9-\xff\xfe-\xed\xb2\x80-") + "\xe2\x82\xac";
    const std::string narrow = dir.path(raw_name);
    wchar_t wide[256] = {};
    int length = MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, wide, 256);
    ASSERT_GT(length, 0);
    handle_guard file(CreateFileW(wide, image_access, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(size_of(narrow), 0) << "the file carries exactly the original bytes";
    char back[512] = {};
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, sizeof back, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(back), narrow);
}

}  // namespace

}  // namespace ostrel::platform::testing
