#include "platform/user/linux/event_object.h"

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/thread_context.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_EVENT_CACHE_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_EVENT_CACHE_POISONED 1
#endif
#endif
#if defined(OSTREL_EVENT_CACHE_POISONED)
#include <sanitizer/asan_interface.h>
// Cached storage stays poisoned, so a use of a destroyed event is still caught.
#define OSTREL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define OSTREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define OSTREL_POISON(p, n) ((void)(p), (void)(n))
#define OSTREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ostrel::user {
namespace {

// Freed events' storage, per thread: a bounded stack, given back to the heap
// when the thread ends (and after that, freed at once).
constexpr std::size_t cached_events_per_thread = 64;

struct cached_storage {
    cached_storage* next;
};

struct event_cache_state {
    cached_storage* top = nullptr;
    std::size_t count = 0;
    bool ended = false;
};
thread_local event_cache_state event_cache;

struct event_cache_owner {
    ~event_cache_owner() {
        while (cached_storage* storage = event_cache.top) {
            OSTREL_UNPOISON(storage, sizeof(event_object));
            event_cache.top = storage->next;
            ::operator delete(storage);
        }
        event_cache.count = 0;
        event_cache.ended = true;
    }
};
thread_local event_cache_owner event_cache_end;

}  // namespace

void* event_object::operator new(std::size_t size) {
    if (cached_storage* storage = event_cache.top; storage != nullptr && size == sizeof(event_object)) {
        OSTREL_UNPOISON(storage, sizeof(event_object));
        event_cache.top = storage->next;
        --event_cache.count;
        return storage;
    }
    return ::operator new(size);
}

void event_object::operator delete(void* storage, std::size_t size) noexcept {
    if (size != sizeof(event_object) || event_cache.ended || event_cache.count == cached_events_per_thread) {
        ::operator delete(storage);
        return;
    }
    (void)&event_cache_end;  // its destructor empties the cache when the thread ends
    auto* cached = static_cast<cached_storage*>(storage);
    cached->next = event_cache.top;
    event_cache.top = cached;
    ++event_cache.count;
    OSTREL_POISON(storage, sizeof(event_object));
}

bool event_object::take() {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if (manual_reset_) return (state & signalled_bit) != 0;
    while ((state & signalled_bit) != 0)
        if (state_.compare_exchange_weak(state, state & ~signalled_bit, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return true;
    return false;
}

bool event_object::try_acquire() {
    return take();
}

bool event_object::acquire_or_enqueue(wait_block& block) {
    std::lock_guard guard(lock_);
    // Either the signal is taken, or the waiters are announced while the
    // event is not set: a SetEvent after that takes the lock and grants.
    std::uint32_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if ((state & signalled_bit) != 0) {
            if (manual_reset_) return true;
            if (state_.compare_exchange_weak(state, state & ~signalled_bit, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return true;
            continue;
        }
        if (state_.compare_exchange_weak(state, state | waiters_bit, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            break;
    }
    block.granted = false;
    block.next = nullptr;
    block.prev = last_;
    if (last_ != nullptr)
        last_->next = &block;
    else
        first_ = &block;
    last_ = &block;
    return false;
}

bool event_object::dequeue(wait_block& block) {
    std::lock_guard guard(lock_);
    if (block.granted) return true;  // the grant removed it already
    if (block.prev != nullptr)
        block.prev->next = block.next;
    else
        first_ = block.next;
    if (block.next != nullptr)
        block.next->prev = block.prev;
    else
        last_ = block.prev;
    if (first_ == nullptr) state_.fetch_and(~waiters_bit, std::memory_order_acq_rel);
    return false;
}

void event_object::set() {
    // Nobody waiting: the signal alone, without the lock.
    std::uint32_t state = state_.load(std::memory_order_acquire);
    while ((state & waiters_bit) == 0)
        if (state_.compare_exchange_weak(state, state | signalled_bit, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return;
    std::lock_guard guard(lock_);
    // Waiters are granted under the lock and woken; each removes nothing
    // more when it dequeues. A manual-reset event stays set as well, so a
    // ResetEvent right after this SetEvent cannot take the release back.
    if (manual_reset_) {
        state_.fetch_or(signalled_bit, std::memory_order_acq_rel);
        while (wait_block* block = first_) {
            first_ = block->next;
            block->granted = true;
            block->thread->wake();
        }
        last_ = nullptr;
        state_.fetch_and(~waiters_bit, std::memory_order_acq_rel);
        return;
    }
    if (wait_block* block = first_) {
        first_ = block->next;
        if (first_ != nullptr) {
            first_->prev = nullptr;
        } else {
            last_ = nullptr;
            state_.fetch_and(~waiters_bit, std::memory_order_acq_rel);
        }
        block->granted = true;
        block->thread->wake();
        return;
    }
    state_.fetch_or(signalled_bit, std::memory_order_acq_rel);  // the waiters left meanwhile
}

void event_object::reset() {
    state_.fetch_and(~signalled_bit, std::memory_order_acq_rel);
}

bool set_event_of(HANDLE handle) {
    handles::object_ref ref = handles::reference(handle);
    auto* event = ref.as<event_object>();
    if (event == nullptr) return false;
    event->set();
    return true;
}

bool reset_event_of(HANDLE handle) {
    handles::object_ref ref = handles::reference(handle);
    auto* event = ref.as<event_object>();
    if (event == nullptr) return false;
    event->reset();
    return true;
}

}  // namespace ostrel::user

using namespace ostrel::user;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (auto error = injected_fault(ostrel::user::fault::call::CreateEventW)) {
        SetLastError(*error);
        return nullptr;
    }
    if (lpName != nullptr) {  // named events are not part of the layer
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = handles::publish(std::make_unique<event_object>(bManualReset != FALSE, bInitialState != FALSE));
    if (handle == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    if (!set_event_of(hEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    if (!reset_event_of(hEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
