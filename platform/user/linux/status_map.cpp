#include "platform/user/linux/status_map.h"

#include <cerrno>
#include <iterator>

namespace ostrel::user {
namespace {

struct status_row {
    ntstatus status;
    DWORD error;
};

// RtlNtStatusToDosError for the values the layer meets. The first row of a
// Win32 code is the status that status_from_error gives back for it.
constexpr status_row status_table[] = {
    {nt::success, ERROR_SUCCESS},
    {nt::pending, ERROR_IO_PENDING},
    {nt::buffer_overflow, ERROR_MORE_DATA},
    {nt::device_busy, ERROR_BUSY},
    {nt::no_more_entries, ERROR_NO_MORE_ITEMS},
    {nt::unsuccessful, ERROR_GEN_FAILURE},
    {nt::not_implemented, ERROR_INVALID_FUNCTION},
    {nt::invalid_device_request, ERROR_INVALID_FUNCTION},
    {nt::access_violation, ERROR_NOACCESS},
    {nt::invalid_handle, ERROR_INVALID_HANDLE},
    {nt::invalid_parameter, ERROR_INVALID_PARAMETER},
    {nt::object_name_not_found, ERROR_FILE_NOT_FOUND},
    {nt::no_such_device, ERROR_FILE_NOT_FOUND},
    {nt::end_of_file, ERROR_HANDLE_EOF},
    {nt::no_memory, ERROR_NOT_ENOUGH_MEMORY},
    {nt::access_denied, ERROR_ACCESS_DENIED},
    {nt::file_is_a_directory, ERROR_ACCESS_DENIED},
    {nt::buffer_too_small, ERROR_INSUFFICIENT_BUFFER},
    {nt::object_name_collision, ERROR_ALREADY_EXISTS},
    {nt::device_already_attached, ERROR_DEVICE_ALREADY_ATTACHED},
    {nt::object_path_not_found, ERROR_PATH_NOT_FOUND},
    {nt::data_error, ERROR_CRC},
    {nt::device_data_error, ERROR_CRC},
    {nt::sharing_violation, ERROR_SHARING_VIOLATION},
    {nt::disk_full, ERROR_DISK_FULL},
    {nt::insufficient_resources, ERROR_NO_SYSTEM_RESOURCES},
    {nt::device_not_connected, ERROR_DEVICE_NOT_CONNECTED},
    {nt::media_write_protected, ERROR_WRITE_PROTECT},
    {nt::io_timeout, ERROR_SEM_TIMEOUT},
    {nt::not_supported, ERROR_NOT_SUPPORTED},
    {nt::directory_not_empty, ERROR_DIR_NOT_EMPTY},
    {nt::name_too_long, ERROR_FILENAME_EXCED_RANGE},
    {nt::too_many_opened_files, ERROR_TOO_MANY_OPEN_FILES},
    {nt::cancelled, ERROR_OPERATION_ABORTED},
    {nt::pipe_broken, ERROR_BROKEN_PIPE},
    {nt::io_device_error, ERROR_IO_DEVICE},
    {nt::not_found, ERROR_NOT_FOUND},
    {nt::invalid_buffer_size, ERROR_INVALID_USER_BUFFER},
    {nt::connection_reset, ERROR_NETNAME_DELETED},
    {nt::connection_refused, ERROR_CONNECTION_REFUSED},
    {nt::file_too_large, ERROR_FILE_TOO_LARGE},
};

struct errno_row {
    int error;
    ntstatus status;
};

// The one mapping from Linux errors: each errno to the NTSTATUS that a
// Windows file system or device would have reported in the same situation.
// Callers that know more (a missing parent directory, CREATE_NEW on an
// existing file) refine the result, as Windows' own functions do.
constexpr errno_row errno_table[] = {
    {ENOENT, nt::object_name_not_found},
    {ENOTDIR, nt::object_path_not_found},
    {EACCES, nt::access_denied},
    {EPERM, nt::access_denied},
    {EISDIR, nt::file_is_a_directory},
    {EROFS, nt::media_write_protected},
    {ENOSPC, nt::disk_full},
    {EDQUOT, nt::disk_full},
    {EFBIG, nt::file_too_large},
    {EEXIST, nt::object_name_collision},
    {ENOTEMPTY, nt::directory_not_empty},
    {ENAMETOOLONG, nt::name_too_long},
    {EINVAL, nt::invalid_parameter},
    {EBADF, nt::invalid_handle},
    {EFAULT, nt::access_violation},
    {ENOMEM, nt::no_memory},
    {EMFILE, nt::too_many_opened_files},
    {ENFILE, nt::too_many_opened_files},
    {ETXTBSY, nt::sharing_violation},
    {EBUSY, nt::device_busy},
    {EIO, nt::io_device_error},
    {ENXIO, nt::no_such_device},
    {ENODEV, nt::no_such_device},
    {EOPNOTSUPP, nt::not_supported},
    {ENOSYS, nt::not_implemented},
    {ENOTTY, nt::invalid_device_request},
    {ECANCELED, nt::cancelled},
    {ETIMEDOUT, nt::io_timeout},
    {EPIPE, nt::pipe_broken},
    {ECONNRESET, nt::connection_reset},
    {ECONNREFUSED, nt::connection_refused},
    {ENOTCONN, nt::device_not_connected},
};

}  // namespace

ntstatus status_from_errno(int error) noexcept {
    for (const auto& row : errno_table)
        if (row.error == error) return row.status;
    return nt::unsuccessful;
}

DWORD error_from_status(ntstatus status) noexcept {
    for (const auto& row : status_table)
        if (row.status == status) return row.error;
    return ERROR_MR_MID_NOT_FOUND;
}

DWORD error_from_errno(int error) noexcept {
    return error_from_status(status_from_errno(error));
}

ntstatus status_from_error(DWORD error) noexcept {
    for (const auto& row : status_table)
        if (row.error == error) return row.status;
    return nt::unsuccessful;
}

}  // namespace ostrel::user
