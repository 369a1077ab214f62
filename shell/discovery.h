// Finding the driver's adapter through its device interface.
#pragma once

#include <string>
#include <vector>

#include "platform/user/win32.h"

// The driver's device interface class; the driver registers the same value.
inline constexpr GUID ostrel_interface_class = {0x3D64181A,
                                                0x9697,
                                                0x4E38,
                                                {0x90, 0x8E, 0x2F, 0xA0, 0x1C, 0x85, 0xE4, 0x37}};

namespace win {

// Paths of the present interfaces of a class, in the Configuration Manager's
// order. Every failure of the Configuration Manager yields an empty list.
std::vector<std::wstring> list_device_interfaces(const GUID& interface_class);

}  // namespace win
