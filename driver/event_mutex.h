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

}  // namespace ostrel
