// CreateDirectoryW and GetFileAttributesW.
#include <sys/stat.h>

#include <cerrno>

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/path_errors.h"
#include "platform/user/linux/wide_text.h"

using namespace ostrel::user;

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (auto error = injected_fault(ostrel::user::fault::call::CreateDirectoryW)) {
        SetLastError(*error);
        return FALSE;
    }
    if (lpPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = bytes_from_wide(lpPathName);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(path.c_str(), 0777) != 0) {
        // EEXIST whatever has the name, a directory or not: ERROR_ALREADY_EXISTS.
        SetLastError(error_for_path(errno, path));
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = bytes_from_wide(lpFileName);
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : error_for_path(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = 0;
    if (S_ISDIR(status.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only: nobody may write it by its permission bits.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}
