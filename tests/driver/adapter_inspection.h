// Looks inside the adapter object that lives in a device extension, for the
// tests that must tell whether it is still whole.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel::driver::testing {

// Whether the adapter still holds its copy of the interface link: the
// destructor of its base frees it, so a link present shows that the
// destruction has not begun.
bool adapter_keeps_interface_link(PVOID device_extension);

}  // namespace ostrel::driver::testing
