// worker_thread: a kernel system thread of the driver's own that runs work
// items, queued from any IRQL up to DISPATCH_LEVEL, one at a time at
// PASSIVE_LEVEL, in FIFO order. The adapter has one (adapter-level requests)
// and every client has one (delivery of its commands).
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

// Shared by a worker and its thread, so that whichever lets go last frees
// it. `owners` counts owners in steps of 2; bit 0 is the stop request.
struct worker_stop_state {
    volatile LONG references;
    volatile LONG owners;
    LIST_ENTRY stop_callbacks;  // kept empty by this driver
    KSPIN_LOCK callbacks_lock;
};
static_assert(sizeof(worker_stop_state) == 32);

class worker_thread {
public:
    using item_callback = VOID (*)(PLIST_ENTRY item, PVOID context);

    // Idle: no thread until start.
    worker_thread();
    // Stops the thread after it has run every queued item, and joins it.
    // PASSIVE_LEVEL; never on the worker's own thread.
    ~worker_thread();
    // What the destructor does, ahead of it, for an owner whose queued items
    // need the owner whole: afterwards the worker is idle, without a thread,
    // and stopping it again (or destroying it) does nothing more.
    VOID stop();
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

    // TRUE when a thread runs.
    BOOLEAN start(item_callback callback, PVOID context, KPRIORITY priority);
    BOOLEAN has_thread() const { return thread != nullptr; }
    // Never blocks; up to DISPATCH_LEVEL.
    VOID enqueue(PLIST_ENTRY item);

private:
    static KSTART_ROUTINE thread_routine;
    VOID serve(worker_stop_state* stop_state);
    PLIST_ENTRY dequeue();

    LIST_ENTRY queue;
    KEVENT wake_event;
    KSPIN_LOCK queue_lock;
    HANDLE thread;
    worker_stop_state* stop_state;
    item_callback callback;
    PVOID context;
    KPRIORITY priority;
};
static_assert(sizeof(worker_thread) == 88);

}  // namespace ostrel
