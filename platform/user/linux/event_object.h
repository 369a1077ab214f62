// Events: manual- and auto-reset, never named.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/waitable.h"

namespace ostrel::user {

class event_object final : public object, public waitable {
public:
    static constexpr object_kind object_type = object_kind::event;

    event_object(bool manual_reset, bool initially_set)
        : object(object_type), manual_reset_(manual_reset), state_(initially_set ? signalled_bit : 0) {}

    // A program makes and closes an event for every synchronous exchange, as
    // Windows programs do; their storage is kept per thread and reused, so
    // that costs no allocation in the common case.
    static void* operator new(std::size_t size);
    static void operator delete(void* storage, std::size_t size) noexcept;

    // A manual-reset event releases every waiting thread; an auto-reset
    // event releases one of them, or stays set until one comes.
    void set();
    void reset();

    waitable* as_waitable() override { return this; }
    bool try_acquire() override;
    bool acquire_or_enqueue(wait_block& block) override;
    bool dequeue(wait_block& block) override;

private:
    // Set, reset and a wait that finds the event set touch only `state_`;
    // the lock is for the queue of waiters, which `waiters_bit` announces
    // (changed only under the lock).
    static constexpr std::uint32_t signalled_bit = 1;
    static constexpr std::uint32_t waiters_bit = 2;

    bool take();

    std::mutex lock_;
    const bool manual_reset_;
    std::atomic<std::uint32_t> state_;
    wait_block* first_ = nullptr;
    wait_block* last_ = nullptr;
};

// SetEvent on an event named by its handle, for the layer's own use (the
// completion of an overlapped request). False when it names no event.
bool set_event_of(HANDLE handle);
bool reset_event_of(HANDLE handle);

// The event named in an OVERLAPPED, null when there is none. Its low bit
// only tells a completion port to stay away, and is dropped.
inline HANDLE overlapped_event(const OVERLAPPED* overlapped) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR{1});
}

}  // namespace ostrel::user
