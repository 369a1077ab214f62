#include "tests/iscsi/allocation_faults.h"

#include <cstdlib>
#include <new>

namespace ostrel::iscsi::testing {
namespace {

thread_local bool failing = false;

void* allocate(std::size_t n) {
    if (failing) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

allocation_fault_scope::allocation_fault_scope() {
    failing = true;
}
allocation_fault_scope::~allocation_fault_scope() {
    failing = false;
}

}  // namespace ostrel::iscsi::testing

void* operator new(std::size_t n) {
    return ostrel::iscsi::testing::allocate(n);
}
void* operator new[](std::size_t n) {
    return ostrel::iscsi::testing::allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
