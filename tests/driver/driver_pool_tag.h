// The tag of every pool block the driver allocates, written from what the
// driver documents ("Ostr", its four characters in memory order) rather than
// taken from its code, for the tests and fuzz targets that count its blocks
// or fail its allocations.
#pragma once

#include "platform/port/port_types.h"

namespace ostrel::driver::testing {

inline constexpr ULONG driver_pool_tag = ULONG('O') | ULONG('s') << 8 | ULONG('t') << 16 | ULONG('r') << 24;

}  // namespace ostrel::driver::testing
