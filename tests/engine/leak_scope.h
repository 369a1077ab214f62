// Marks allocations that a test leaks on purpose (a request that the engine
// by design neither frees nor uncounts after a failure) so the leak checker of
// sanitizer builds does not report them.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVAD_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVAD_TEST_LSAN 1
#endif

#if defined(KELVAD_TEST_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace ostrel::engine::testing {

#if defined(KELVAD_TEST_LSAN)
class leak_scope {
public:
    leak_scope() { __lsan_disable(); }
    ~leak_scope() { __lsan_enable(); }
};
#else
class leak_scope {
public:
    leak_scope() {}  // user-provided: a scope object, not an unused variable
    ~leak_scope() {}
};
#endif

}  // namespace ostrel::engine::testing
