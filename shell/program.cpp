#include "shell/program.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/vdisk.h"
#include "shell/console.h"
#include "shell/directory_error.h"
#include "shell/discovery.h"
#include "shell/error_report.h"

const std::wstring image_file_name = L"vdisk.dat";
const std::wstring data_folder_name = L"ostrel";

ostrel_adapter* active_adapter = nullptr;

namespace {

constexpr wchar_t version_text[] = L"3.7.0.0";

// Held by ctrl_handler while it uses active_adapter, and by the main thread
// while it clears the pointer: once the pointer is cleared no handler is
// still inside the adapter, so closing and destroying it is safe.
std::mutex active_adapter_lock;

void set_active_adapter(ostrel_adapter* adapter) {
    std::lock_guard guard(active_adapter_lock);
    active_adapter = adapter;
}

bool is_separator(wchar_t c) {
    return c == L'/' || c == static_cast<wchar_t>(std::filesystem::path::preferred_separator);
}

// left + separator + right, the separator omitted when left ends in one.
std::wstring append_path(std::wstring left, const std::wstring& right) {
    if (!left.empty() && !is_separator(left.back()))
        left += static_cast<wchar_t>(std::filesystem::path::preferred_separator);
    return left + right;
}

// The path without its last component and the separators before it.
std::wstring parent_path(const std::wstring& path) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    while (end > 1 && is_separator(path[end - 1])) --end;
    return path.substr(0, end);
}

bool is_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void create_data_folder(const std::wstring& folder) {
    if (CreateDirectoryW(folder.c_str(), nullptr)) return;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_directory(folder)) return;
    throw win::create_directory_error(folder, error);
}

}  // namespace

BOOL WINAPI ctrl_handler(DWORD control_type) {
    if (control_type != CTRL_C_EVENT) return FALSE;
    std::lock_guard guard(active_adapter_lock);
    if (active_adapter == nullptr) return FALSE;
    try {
        active_adapter->detach();
        return TRUE;
    } catch (...) {
        // The detach did not go through, so serving would go on: let the
        // system end the process, which ends the client when its handle
        // closes. Nothing is written: only the main thread writes.
        return FALSE;
    }
}

bool process_is_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD length = sizeof elevation;
    const bool queried = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length) != FALSE;
    CloseHandle(token);
    return queried && elevation.TokenIsElevated != 0;
}

std::wstring image_path(int argc, wchar_t** argv) {
    if (argc > 1) return argv[1];

    wchar_t folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) < 0)
        throw win::windows_error(ERROR_PATH_NOT_FOUND);

    std::wstring path = append_path(append_path(folder, data_folder_name), image_file_name);
    create_data_folder(parent_path(path));
    return path;
}

int kelvad_main(int argc, wchar_t** argv) {
    std::wostream& out = console::out();
    out << L"kelvad version " << version_text << L"\n\n";
    SetConsoleCtrlHandler(ctrl_handler, TRUE);

    return error_report::run_reported(out, [&] {
        if (!process_is_elevated()) throw std::runtime_error("admin privileges are needed to use this program");

        std::vector<std::wstring> interfaces = win::list_device_interfaces(ostrel_interface_class);
        if (interfaces.empty()) throw std::runtime_error("driver not present");

        ostrel_adapter adapter;
        adapter.open(interfaces.front());
        vdisk disk(adapter);
        std::wstring path = image_path(argc, argv);
        disk.open(path);
        adapter.attach();

        set_active_adapter(&adapter);
        try {
            disk.run();
        } catch (...) {
            set_active_adapter(nullptr);
            throw;
        }
        set_active_adapter(nullptr);

        adapter.detach();
        disk.close();
        adapter.close();
    });
}
