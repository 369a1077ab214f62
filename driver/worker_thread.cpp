// The worker's thread: start, the thread routine, enqueue and destroy.
#include "driver/worker_thread.h"

#include "driver/pool.h"
#include "driver/spin_lock_guard.h"

namespace ostrel {

namespace {

constexpr LONG stop_requested_bit = 1;
constexpr LONG one_owner = 2;  // owners are counted above the stop bit

// Handed to the new thread in pool memory: its reference on the stop state,
// and the worker it serves.
struct thread_start_block {
    worker_stop_state* stop_state;
    worker_thread* worker;
};
static_assert(sizeof(thread_start_block) == 16);

worker_stop_state* new_stop_state() {
    auto* state = static_cast<worker_stop_state*>(pool_allocate(sizeof(worker_stop_state)));
    if (!state) return nullptr;
    state->references = 2;  // the owners' joint reference and the thread's
    state->owners = one_owner;
    InitializeListHead(&state->stop_callbacks);
    KeInitializeSpinLock(&state->callbacks_lock);
    return state;
}

VOID release(worker_stop_state* state) {
    if (InterlockedDecrement(&state->references) == 0) pool_free(state);
}

VOID request_stop(worker_stop_state* state) {
    InterlockedOr(&state->owners, stop_requested_bit);  // repeating it is harmless
}

bool stop_requested(worker_stop_state* state) {
    return (ReadAcquire(&state->owners) & stop_requested_bit) != 0;
}

}  // namespace

worker_thread::worker_thread()
    : thread(nullptr), stop_state(nullptr), callback(nullptr), context(nullptr), priority(0) {
    InitializeListHead(&queue);
    KeInitializeEvent(&wake_event, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&queue_lock);
}

BOOLEAN worker_thread::start(item_callback item_routine, PVOID item_context, KPRIORITY thread_priority) {
    callback = item_routine;
    context = item_context;
    priority = thread_priority;

    stop_state = new_stop_state();
    if (!stop_state) return FALSE;
    auto* start_block = static_cast<thread_start_block*>(pool_allocate(sizeof(thread_start_block)));
    if (!start_block) {
        release(stop_state);  // the reference the thread would have held
        return FALSE;
    }
    start_block->stop_state = stop_state;
    start_block->worker = this;

    // A kernel handle, so that whichever process context later destroys the
    // worker can still use it to join the thread.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, 0, &attributes, nullptr, nullptr, thread_routine, start_block);
    if (!NT_SUCCESS(status)) {
        pool_free(start_block);
        release(stop_state);
        return FALSE;
    }
    thread = handle;
    return TRUE;
}

VOID worker_thread::thread_routine(PVOID start_context) {
    auto* start_block = static_cast<thread_start_block*>(start_context);
    worker_stop_state* state = start_block->stop_state;
    worker_thread* worker = start_block->worker;
    pool_free(start_block);

    worker->serve(state);

    release(state);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID worker_thread::serve(worker_stop_state* state) {
    KeSetPriorityThread(KeGetCurrentThread(), priority);
    for (;;) {
        KeWaitForSingleObject(&wake_event, Executive, KernelMode, FALSE, nullptr);
        // The wake event is auto-resetting: one wake-up may stand for many
        // enqueues, so drain everything before waiting again.
        while (PLIST_ENTRY item = dequeue()) callback(item, context);
        // Looked at only after a full drain: every item queued before the
        // stop request still runs.
        if (stop_requested(state)) break;
    }
}

PLIST_ENTRY worker_thread::dequeue() {
    spin_lock_guard queue_guard(&queue_lock);
    return IsListEmpty(&queue) ? nullptr : RemoveHeadList(&queue);
}

VOID worker_thread::enqueue(PLIST_ENTRY item) {
    spin_lock_guard queue_guard(&queue_lock);
    InsertTailList(&queue, item);
    // Signalled before the lock is let go: once the thread can take the item,
    // running it may end the worker's owner (the last command of a client
    // being removed), so nothing here may touch the worker after the release.
    KeSetEvent(&wake_event, IO_NO_INCREMENT, FALSE);
}

worker_thread::~worker_thread() {
    stop();
}

VOID worker_thread::stop() {
    if (stop_state) request_stop(stop_state);
    KeSetEvent(&wake_event, IO_NO_INCREMENT, FALSE);
    if (thread) {
        PVOID thread_object = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread_object,
                                                 nullptr))) {
            KeWaitForSingleObject(thread_object, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread_object);
        }
        ZwClose(thread);
        thread = nullptr;
    }
    if (stop_state) {
        release(stop_state);
        stop_state = nullptr;
    }
}

}  // namespace ostrel
