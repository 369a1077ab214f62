// The driver's only source of memory: NonPagedPoolNx with the tag "Ostr".
// Client records and thread start blocks come from here; everything per
// command lives in memory that Storport owns.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

// "Ostr" in memory order: a multi-character constant is stored last
// character first on a little-endian machine.
inline constexpr ULONG pool_tag = 'rtsO';

inline PVOID pool_allocate(SIZE_T bytes) {
    return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, pool_tag);
}

inline VOID pool_free(PVOID block) {
    ExFreePoolWithTag(block, pool_tag);
}

// A base for classes whose objects live in memory that Storport owns (the
// device extension, the SRB extension). They are destroyed in place and never
// freed by the driver, so their deallocation function frees nothing; having
// it also keeps a virtual destructor from needing a global operator delete,
// which kernel code does not have.
struct storport_owned {
    static void operator delete(void*) noexcept {}
};

}  // namespace ostrel
