// The seam for device handles: CreateFileW on a device interface path (a
// Unix stream socket of a port host) hands the open to the device transport,
// which returns a handle of an object of kind object_kind::device.
#pragma once

#include <string>

#include "platform/user/win32.h"

namespace ostrel::user {

// Opens the device at `socket_path`. Returns INVALID_HANDLE_VALUE with the
// last error set on failure.
HANDLE open_device(const std::string& socket_path, DWORD desired_access, DWORD share_mode, DWORD flags);

// The calling thread is about to wait for a request sent on `handle`: if it
// is a device handle, the thread reads the device's replies while it waits.
// Nothing happens for any other handle.
void prepare_device_wait(HANDLE handle);

}  // namespace ostrel::user
