// FormatMessageA for system messages, and LocalFree.
//
// The texts are the layer's own, short, and end in ".\r\n" as Windows'
// system texts do. A code without a text gets none: FormatMessageA fails
// with ERROR_MR_MID_NOT_FOUND, as Windows does for an unknown message id.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/last_error.h"

using namespace ostrel::user;

namespace {

struct message_row {
    DWORD code;
    std::string_view text;
};

constexpr message_row message_table[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    {ERROR_INVALID_FUNCTION, "The function is not supported by this object.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The file does not exist.\r\n"},
    {ERROR_PATH_NOT_FOUND, "A folder of the path does not exist.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open.\r\n"},
    {ERROR_ACCESS_DENIED, "Access was refused.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for the operation.\r\n"},
    {ERROR_WRITE_PROTECT, "The medium cannot be written.\r\n"},
    {ERROR_CRC, "The data on the device are damaged.\r\n"},
    {ERROR_GEN_FAILURE, "The device reported a failure.\r\n"},
    {ERROR_SHARING_VIOLATION, "Another process has the file open in a way that excludes this one.\r\n"},
    {ERROR_HANDLE_EOF, "The end of the file was reached.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_NETNAME_DELETED, "The connection was reset by its other end.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists already.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_BROKEN_PIPE, "The other end of the connection has closed it.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_SEM_TIMEOUT, "The operation timed out.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data.\r\n"},
    {ERROR_NEGATIVE_SEEK, "The file pointer cannot be moved before the start of the file.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The folder is not empty.\r\n"},
    {ERROR_BUSY, "The device is busy.\r\n"},
    {ERROR_ALREADY_EXISTS, "Something of that name exists already.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The name is too long.\r\n"},
    {ERROR_FILE_TOO_LARGE, "The file is too large for the file system.\r\n"},
    {ERROR_MORE_DATA, "More data are available than the buffer holds.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more entries are available.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "There is no text for this message number.\r\n"},
    {ERROR_DEVICE_ALREADY_ATTACHED, "The device is attached already.\r\n"},
    {ERROR_HANDLES_CLOSED, "The handle has been closed already.\r\n"},
    {ERROR_OPERATION_ABORTED, "The operation was cancelled.\r\n"},
    {ERROR_IO_INCOMPLETE, "The operation has not completed yet.\r\n"},
    {ERROR_IO_PENDING, "The operation is in progress.\r\n"},
    {ERROR_NOACCESS, "A buffer address is not valid.\r\n"},
    {ERROR_IO_DEVICE, "The device could not carry out the request.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "The element was not found.\r\n"},
    {ERROR_CONNECTION_REFUSED, "The other end refused the connection.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES, "The system lacks the resources for the request.\r\n"},
    {ERROR_INVALID_USER_BUFFER, "The buffer is not valid for the request.\r\n"},
};

}  // namespace

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize, va_list*) {
    if (auto error = injected_fault(ostrel::user::fault::call::FormatMessageA)) return fail<DWORD>(*error);
    // Only system messages exist here: no message tables of modules, no
    // formatting of caller strings.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0)
        return fail<DWORD>(ERROR_INVALID_PARAMETER);
    if (lpBuffer == nullptr) return fail<DWORD>(ERROR_INVALID_PARAMETER);

    std::string_view text;
    for (const auto& row : message_table)
        if (row.code == dwMessageId) text = row.text;
    if (text.empty()) return fail<DWORD>(ERROR_MR_MID_NOT_FOUND);

    const DWORD length = static_cast<DWORD>(text.size());
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // nSize is then the least number of bytes to allocate.
        std::size_t capacity = std::max<std::size_t>(nSize, length + 1);
        auto* allocated = static_cast<char*>(std::malloc(capacity));
        if (allocated == nullptr) return fail<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(allocated, text.data(), length);
        allocated[length] = '\0';
        *reinterpret_cast<LPSTR*>(lpBuffer) = allocated;
        return length;
    }
    if (nSize < length + 1) return fail<DWORD>(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpBuffer, text.data(), length);
    lpBuffer[length] = '\0';
    return length;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);  // every layer allocation handed out for LocalFree comes from malloc
    return nullptr;
}
