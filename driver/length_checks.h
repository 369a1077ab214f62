// Size checks of service-request buffers whose sums may overflow: a sum that
// does not fit in 64 bits counts as larger than any buffer.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

inline bool sum_fits(ULONG64 limit, ULONG64 a, ULONG64 b) {
    return b <= limit && a <= limit - b;
}

inline bool sum_fits(ULONG64 limit, ULONG64 a, ULONG64 b, ULONG64 c) {
    return c <= limit && sum_fits(limit - c, a, b);
}

}  // namespace ostrel
