// Allocation failures on demand, for the tests that show what a thread does
// when memory runs out: while a thread's fault scope is open, every
// allocation with the global operator new on that thread throws
// std::bad_alloc. Linking this in replaces the global operator new and
// delete of the test program (with malloc and free beneath them).
#pragma once

namespace ostrel::iscsi::testing {

class allocation_fault_scope {
public:
    allocation_fault_scope();
    ~allocation_fault_scope();
    allocation_fault_scope(const allocation_fault_scope&) = delete;
    allocation_fault_scope& operator=(const allocation_fault_scope&) = delete;
};

}  // namespace ostrel::iscsi::testing
