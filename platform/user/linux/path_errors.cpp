#include "platform/user/linux/path_errors.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/user/linux/status_map.h"

namespace ostrel::user {
namespace {

std::string parent_of(const std::string& path) {
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    std::string::size_type slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return ".";
    std::string::size_type parent_end = path.find_last_not_of('/', slash);
    return parent_end == std::string::npos ? "/" : path.substr(0, parent_end + 1);
}

}  // namespace

DWORD error_for_path(int error, const std::string& path) {
    if (error == ENOENT) {
        struct stat parent;
        if (stat(parent_of(path).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return ERROR_PATH_NOT_FOUND;
        return ERROR_FILE_NOT_FOUND;
    }
    return error_from_errno(error);
}

}  // namespace ostrel::user
