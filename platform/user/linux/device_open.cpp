// Device handles are provided by the device transport; until it is part of
// the layer, opening a device interface fails as for a device that is not
// there to be opened.
#include "platform/user/linux/device.h"

namespace platform_user {

HANDLE open_device(const std::string&, DWORD, DWORD, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}

}  // namespace platform_user
