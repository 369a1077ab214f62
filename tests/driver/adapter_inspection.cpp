// Built as the driver is (no RTTI): the adapter's classes have no type
// information for the sanitizers' checks to refer to.
#include "tests/driver/adapter_inspection.h"

#include "driver/adapter.h"

namespace ostrel::driver::testing {

bool adapter_keeps_interface_link(PVOID device_extension) {
    return ostrel::miniport_adapter::from_extension(device_extension)->interface_link.Buffer != nullptr;
}

}  // namespace ostrel::driver::testing
