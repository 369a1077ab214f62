// A synchronization event used as a sleeping mutex: signalled means free.
// Waiting takes it (the event resets itself on release of one waiter);
// setting it gives it back. PASSIVE_LEVEL only, since taking it may block.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

inline VOID initialize_event_mutex(PKEVENT mutex) {
    KeInitializeEvent(mutex, SynchronizationEvent, TRUE);
}

inline VOID acquire_event_mutex(PKEVENT mutex) {
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
}

inline VOID release_event_mutex(PKEVENT mutex) {
    KeSetEvent(mutex, IO_NO_INCREMENT, FALSE);
}

// Holds an event mutex for the rest of the scope, so that no early return
// can keep it.
class event_mutex_guard {
public:
    explicit event_mutex_guard(PKEVENT mutex) : mutex_(mutex) { acquire_event_mutex(mutex_); }
    ~event_mutex_guard() { release_event_mutex(mutex_); }
    event_mutex_guard(const event_mutex_guard&) = delete;
    event_mutex_guard& operator=(const event_mutex_guard&) = delete;

private:
    PKEVENT mutex_;
};

}  // namespace ostrel
