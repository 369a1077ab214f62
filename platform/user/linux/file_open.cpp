// CreateFileW.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/user/linux/device.h"
#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/file_object.h"
#include "platform/user/linux/last_error.h"
#include "platform/user/linux/path_errors.h"
#include "platform/user/linux/share_mode.h"
#include "platform/user/linux/wide_text.h"

using namespace ostrel::user;

namespace {

constexpr mode_t new_file_mode = 0666;  // narrowed by the umask, as every Linux program does

struct open_request {
    std::string path;
    bool reads;
    bool writes;
    DWORD disposition;
    int flags;  // O_ flags besides O_CREAT and O_EXCL
};

bool valid_disposition(DWORD disposition) {
    switch (disposition) {
    case CREATE_NEW:
    case CREATE_ALWAYS:
    case OPEN_EXISTING:
    case OPEN_ALWAYS:
    case TRUNCATE_EXISTING: return true;
    default: return false;
    }
}

int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = open(path.c_str(), flags, new_file_mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens or creates as the disposition says; `existed` tells whether the file
// was there before. -1 with errno on failure.
int open_for_disposition(const open_request& request, bool& existed) {
    switch (request.disposition) {
    case CREATE_NEW: existed = false; return open_retrying(request.path, request.flags | O_CREAT | O_EXCL);
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING: existed = true; return open_retrying(request.path, request.flags);
    default:  // OPEN_ALWAYS, CREATE_ALWAYS: open, else create, until one wins a race
        for (;;) {
            int fd = open_retrying(request.path, request.flags);
            if (fd >= 0 || errno != ENOENT) {
                existed = true;
                return fd;
            }
            fd = open_retrying(request.path, request.flags | O_CREAT | O_EXCL);
            if (fd >= 0 || errno != EEXIST) {
                existed = false;
                return fd;
            }
        }
    }
}

// The descriptor's access mode. Writing alone is opened for reading too when
// the file allows it, so that the share mode can be recorded (see
// share_mode.h); the handle's own access still forbids reading.
int open_with_access(open_request& request, bool& existed) {
    if (request.reads && !request.writes) {
        request.flags |= O_RDONLY;
        return open_for_disposition(request, existed);
    }
    if (request.writes) {
        int fd = open_for_disposition({request.path, true, true, request.disposition, request.flags | O_RDWR}, existed);
        if (fd >= 0 || request.reads || errno != EACCES) return fd;
        return open_for_disposition({request.path, false, true, request.disposition, request.flags | O_WRONLY},
                                    existed);
    }
    return open_for_disposition({request.path, false, false, request.disposition, request.flags | O_RDONLY}, existed);
}

// No write permission bit at all: what the layer reports as
// FILE_ATTRIBUTE_READONLY.
bool is_read_only(const struct stat& status) {
    return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool truncate_to_empty(int fd) {
    if (ftruncate(fd, 0) == 0) return true;
    if (errno != EINVAL && errno != EBADF) return false;
    // A descriptor open only for reading: truncate through its name.
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    return truncate(own.c_str(), 0) == 0;
}

HANDLE fail_closing(int fd, DWORD error) {
    close(fd);
    return fail<HANDLE>(error);
}

// A second open of the file the descriptor is open on, for reading, which
// only carries the share mode. The kernel may keep the descriptor's own open
// after the handle has closed (an io_uring lets go of the files of requests
// still in flight only after their process has ended), and a share mode
// recorded there would outlive the handle. -1 with errno on failure.
int open_share_record(int fd) {
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    int record;
    do {
        // Non-blocking: a FIFO is not to wait here for a writer.
        record = open(own.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (record < 0 && errno == EINTR);
    return record;
}

// The open that CreateFileW's arguments ask for: ERROR_SUCCESS, or the
// error the call fails with before anything is opened.
DWORD describe_open(LPCWSTR name, DWORD access, DWORD disposition, DWORD flags_and_attributes, open_request& request) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    if (!valid_disposition(disposition)) return ERROR_INVALID_PARAMETER;
    request.path = bytes_from_wide(name);
    if (request.path.empty()) return ERROR_PATH_NOT_FOUND;
    request.reads = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    request.writes = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    request.disposition = disposition;
    request.flags = O_CLOEXEC | O_NOCTTY;
    if ((flags_and_attributes & FILE_FLAG_WRITE_THROUGH) != 0) request.flags |= O_DSYNC;
    if (disposition == TRUNCATE_EXISTING && !request.writes) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// What was opened is a file this open may have: ERROR_SUCCESS or the error.
DWORD check_opened(int fd, const open_request& request, bool existed) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) return error_for_path(errno, request.path);
    if (S_ISDIR(opened.st_mode)) return ERROR_ACCESS_DENIED;
    // A read-only file (as GetFileAttributesW reports it) refuses write
    // access to everyone, administrators too; root's open succeeded anyway.
    if (request.writes && existed && is_read_only(opened)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Admits the open against the file's other opens by their share modes,
// keeping the record of its own in `share_record` (-1 for none):
// ERROR_SUCCESS or the error. Opens for neither reading nor writing take no
// part in sharing, as on Windows. A file this user may not read gets no
// record (see share_mode.h).
DWORD admit_sharing(int fd, const open_request& request, DWORD share_mode, int& share_record) {
    share_record = -1;
    if (!request.reads && !request.writes) return ERROR_SUCCESS;
    share_record = open_share_record(fd);
    if (share_record < 0 && errno != EACCES) return error_for_path(errno, request.path);
    if (share_record >= 0 &&
        admit_open(share_record, request.reads, request.writes, (share_mode & FILE_SHARE_READ) != 0,
                   (share_mode & FILE_SHARE_WRITE) != 0) == share_result::violation) {
        close(share_record);
        share_record = -1;
        return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (auto error = injected_fault(ostrel::user::fault::call::CreateFileW)) return fail<HANDLE>(*error);
    open_request request;
    if (DWORD error = describe_open(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes, request))
        return fail<HANDLE>(error);

    bool existed = false;
    int fd = open_with_access(request, existed);
    if (fd < 0) {
        int error = errno;
        struct stat target;
        if (error == ENXIO && stat(request.path.c_str(), &target) == 0 && S_ISSOCK(target.st_mode))
            return open_device(request.path, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
        if (error == EEXIST && dwCreationDisposition == CREATE_NEW) return fail<HANDLE>(ERROR_FILE_EXISTS);
        return fail<HANDLE>(error_for_path(error, request.path));
    }
    if (DWORD error = check_opened(fd, request, existed)) return fail_closing(fd, error);
    int share_record;
    if (DWORD error = admit_sharing(fd, request, dwShareMode, share_record)) return fail_closing(fd, error);

    // Only now that the open is admitted may it change the file.
    const bool overwrite =
        dwCreationDisposition == TRUNCATE_EXISTING || (dwCreationDisposition == CREATE_ALWAYS && existed);
    if (overwrite && !truncate_to_empty(fd)) {
        const DWORD error = error_for_path(errno, request.path);
        if (share_record >= 0) close(share_record);
        return fail_closing(fd, error);
    }

    // Unbuffered I/O where the file system has it; where it refuses
    // (EINVAL), the file is used buffered and keeps its write-through.
    if ((dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) != 0 && !injected_fault(ostrel::user::fault::call::DirectIo)) {
        int status = fcntl(fd, F_GETFL);
        if (status >= 0) fcntl(fd, F_SETFL, status | O_DIRECT);
    }

    HANDLE handle = handles::publish(std::make_unique<file_object>(fd, share_record, request.reads, request.writes,
                                                                   (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0,
                                                                   request.path));
    if (handle == nullptr) return fail<HANDLE>(ERROR_TOO_MANY_OPEN_FILES);  // the object closed the descriptor

    const bool reports_existing =
        existed && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS);
    SetLastError(reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}
