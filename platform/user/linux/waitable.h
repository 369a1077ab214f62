// Objects a thread can wait for, and the record of one waiting thread.
#pragma once

namespace ostrel::user {

class thread_context;

// One thread waiting for one object. Queued on the object while the thread
// blocks; the object grants it (and wakes the thread) when it is signalled.
struct wait_block {
    explicit wait_block(thread_context& waiter) : thread(&waiter) {}

    thread_context* thread;
    bool granted = false;  // written under the object's lock
    wait_block* prev = nullptr;
    wait_block* next = nullptr;
};

class waitable {
public:
    virtual ~waitable() = default;

    // Takes the signal when the object is signalled (an auto-reset event is
    // reset by taking it). True when it was taken.
    virtual bool try_acquire() = 0;

    // Takes the signal now, or queues `block` so that the object grants it
    // and wakes its thread later. True when the signal was taken now.
    virtual bool acquire_or_enqueue(wait_block& block) = 0;

    // Removes `block` again. True when it was granted in the meantime: the
    // wait is then satisfied, whatever else woke the thread.
    virtual bool dequeue(wait_block& block) = 0;
};

}  // namespace ostrel::user
