// Placement new for kernel code, which has no C++ library. The driver
// constructs its objects in memory that Storport or the pool hands it.
#pragma once

#if defined(_WIN32)
#ifndef __PLACEMENT_NEW_INLINE
#define __PLACEMENT_NEW_INLINE
inline void* operator new(size_t, void* where) noexcept {
    return where;
}
inline void operator delete(void*, void*) noexcept {}
#endif
#else
#include <new>
#endif
