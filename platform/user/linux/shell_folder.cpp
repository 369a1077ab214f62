// SHGetFolderPathW(CSIDL_APPDATA): the user's data folder of the XDG base
// directory rules, $XDG_DATA_HOME, else $HOME/.local/share.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/wide_text.h"

using namespace ostrel::user;

namespace {

constexpr int csidl_flag_mask = 0xFF00;

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A variable the rules accept: set, and an absolute path.
bool usable(const char* value) {
    return value != nullptr && value[0] == '/';
}

}  // namespace

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    if (auto error = injected_fault(ostrel::user::fault::call::SHGetFolderPathW))
        return *error == 0 ? E_FAIL : HRESULT_FROM_WIN32(*error);
    if (pszPath == nullptr || (csidl & ~csidl_flag_mask) != CSIDL_APPDATA) return E_INVALIDARG;

    // The first candidate that exists; Windows fails for a folder that does
    // not exist (unless asked to create it).
    std::string candidates[2];
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); usable(data_home)) candidates[0] = data_home;
    if (const char* home = std::getenv("HOME"); usable(home)) candidates[1] = std::string(home) + "/.local/share";
    for (const std::string& folder : candidates) {
        if (folder.empty()) continue;
        if (!is_directory(folder)) {
            if ((csidl & CSIDL_FLAG_CREATE) == 0 || mkdir(folder.c_str(), 0700) != 0) continue;
        }
        std::wstring wide = wide_from_bytes(folder);
        while (wide.size() > 1 && wide.back() == L'/') wide.pop_back();
        if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        std::wmemcpy(pszPath, wide.c_str(), wide.size() + 1);
        return S_OK;
    }
    return E_FAIL;
}
