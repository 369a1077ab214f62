#include "platform/user/linux/handle_table.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace ostrel::user {

BOOL object::device_io_control(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

namespace handles {

// A slot's state in one word, so that taking a reference, closing and
// releasing are single atomic steps:
//   bits 63..32 generation, bits 31..1 reference count, bit 0 open.
struct slot {
    std::atomic<std::uint64_t> state{std::uint64_t{1} << 32};
    object* target = nullptr;
    std::uint32_t index = 0;
};

namespace {

constexpr std::uint64_t open_bit = 1;
constexpr std::uint64_t one_reference = 2;
constexpr std::uint64_t reference_mask = 0xFFFFFFFEu;
constexpr std::uint32_t max_generation = 0x7FFFFFFF;

constexpr std::size_t chunk_slots = 1024;
// Free slots a thread keeps for itself, so that opening and closing handles
// (an event for every synchronous exchange) does not take the table's lock;
// it moves half of them at a time to or from the shared list.
constexpr std::size_t cached_slots_per_thread = 32;
constexpr std::size_t max_chunks = 1024;  // a million live handles

std::uint32_t generation_of(std::uint64_t state) {
    return static_cast<std::uint32_t>(state >> 32);
}
std::uint64_t references_of(std::uint64_t state) {
    return state & reference_mask;
}

class table;

// A thread's own free slots. Given back to the table when the thread ends;
// after that, the thread's releases go to the table at once.
struct slot_cache {
    std::array<std::uint32_t, cached_slots_per_thread> indices;
    std::size_t count = 0;
    bool ended = false;
};
thread_local slot_cache own_slots;

struct slot_cache_owner {
    ~slot_cache_owner();
};
thread_local slot_cache_owner own_slots_end;

class table {
public:
    HANDLE publish(std::unique_ptr<object> created) {
        if (own_slots.count == 0 && !refill(own_slots)) return nullptr;
        std::uint32_t index = own_slots.indices[--own_slots.count];
        live_.fetch_add(1, std::memory_order_relaxed);
        slot& s = at(index);
        std::uint32_t generation = generation_of(s.state.load(std::memory_order_relaxed));
        s.target = created.release();
        s.state.store((std::uint64_t{generation} << 32) | one_reference | open_bit, std::memory_order_release);
        return encode(generation, index);
    }

    slot* find(HANDLE handle, std::uint32_t& generation) {
        auto value = reinterpret_cast<std::uint64_t>(handle);
        if ((value & 3) != 0) return nullptr;
        std::uint64_t position = (value & 0xFFFFFFFFu) >> 2;
        if (position == 0) return nullptr;
        std::uint64_t index = position - 1;
        if (index >= chunk_slots * max_chunks) return nullptr;
        slot* chunk = chunks_[index / chunk_slots].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        generation = static_cast<std::uint32_t>(value >> 32);
        return &chunk[index % chunk_slots];
    }

    void destroy(slot& s, std::uint64_t last_state) {
        delete s.target;
        s.target = nullptr;
        std::uint32_t next = generation_of(last_state) + 1;
        if (next > max_generation) next = 1;
        s.state.store(std::uint64_t{next} << 32, std::memory_order_release);
        live_.fetch_sub(1, std::memory_order_relaxed);
        if (own_slots.ended) {
            std::lock_guard guard(lock_);
            free_.push_back(s.index);
            return;
        }
        (void)&own_slots_end;  // gives the cache back when the thread ends
        if (own_slots.count == cached_slots_per_thread) spill(own_slots, cached_slots_per_thread / 2);
        own_slots.indices[own_slots.count++] = s.index;
    }

    // Moves the cache's last `count` slots to the shared list.
    void spill(slot_cache& cache, std::size_t count) {
        std::lock_guard guard(lock_);
        for (; count > 0; --count) free_.push_back(cache.indices[--cache.count]);
    }

    std::size_t live() const { return live_.load(std::memory_order_relaxed); }

private:
    static HANDLE encode(std::uint32_t generation, std::uint32_t index) {
        return reinterpret_cast<HANDLE>((std::uint64_t{generation} << 32) | (std::uint64_t{index + 1} << 2));
    }

    slot& at(std::uint32_t index) {
        return chunks_[index / chunk_slots].load(std::memory_order_relaxed)[index % chunk_slots];
    }

    // Takes up to half a cache of slots from the shared list, the lowest
    // index last so that it is handed out first. False when the table is full.
    bool refill(slot_cache& cache) {
        std::lock_guard guard(lock_);
        if (free_.empty() && !grow()) return false;
        // A thread that is ending takes one at a time: its cache is not given back again.
        std::size_t take = cache.ended ? 1 : std::min(free_.size(), cached_slots_per_thread / 2);
        cache.count = take;
        for (std::size_t i = take; i-- > 0;) {
            cache.indices[i] = free_.back();
            free_.pop_back();
        }
        return true;
    }

    // Called with lock_ held. Slots are never freed, so a stale handle can
    // always be looked at safely.
    bool grow() {
        if (grown_ == max_chunks) return false;
        slot* chunk = new slot[chunk_slots];
        for (std::size_t i = 0; i < chunk_slots; ++i)
            chunk[i].index = static_cast<std::uint32_t>(grown_ * chunk_slots + i);
        chunks_[grown_].store(chunk, std::memory_order_release);
        // Lowest index last, so that it is handed out first.
        for (std::size_t i = chunk_slots; i-- > 0;)
            free_.push_back(static_cast<std::uint32_t>(grown_ * chunk_slots + i));
        ++grown_;
        return true;
    }

    std::mutex lock_;
    std::vector<std::uint32_t> free_;
    std::size_t grown_ = 0;
    std::atomic<std::size_t> live_{0};
    std::array<std::atomic<slot*>, max_chunks> chunks_{};
};

// Never destroyed: handles may be closed by static destructors and at exit.
table& the_table() {
    static table* instance = new table;
    return *instance;
}

slot_cache_owner::~slot_cache_owner() {
    the_table().spill(own_slots, own_slots.count);
    own_slots.ended = true;
}

void release(slot& s) {
    std::uint64_t after = s.state.fetch_sub(one_reference, std::memory_order_acq_rel) - one_reference;
    if (references_of(after) == 0) the_table().destroy(s, after);
}

}  // namespace

object_ref object_ref::share() const {
    if (slot_ != nullptr) slot_->state.fetch_add(one_reference, std::memory_order_relaxed);
    return object_ref(slot_, object_);
}

void object_ref::reset() noexcept {
    if (slot_ != nullptr) release(*slot_);
    slot_ = nullptr;
    object_ = nullptr;
}

HANDLE publish(std::unique_ptr<object> created) {
    return the_table().publish(std::move(created));
}

object_ref reference(HANDLE handle) {
    std::uint32_t generation = 0;
    slot* s = the_table().find(handle, generation);
    if (s == nullptr) return {};
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    do {
        if (generation_of(state) != generation || (state & open_bit) == 0) return {};
    } while (!s->state.compare_exchange_weak(state, state + one_reference, std::memory_order_acquire,
                                             std::memory_order_acquire));
    return object_ref(s, s->target);
}

bool close(HANDLE handle, BOOL& closed_ok) {
    // Hold a reference across on_handle_closed, so the object outlives it.
    object_ref held = reference(handle);
    if (!held) return false;
    std::uint32_t generation = 0;
    slot* s = the_table().find(handle, generation);
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    do {
        if (generation_of(state) != generation || (state & open_bit) == 0) return false;  // a racing close won
    } while (!s->state.compare_exchange_weak(state, (state - one_reference) & ~open_bit, std::memory_order_acq_rel,
                                             std::memory_order_acquire));
    closed_ok = held->on_handle_closed();
    return true;  // `held` drops the last reference if nothing else holds one
}

std::size_t live_count() {
    return the_table().live();
}

}  // namespace handles
}  // namespace ostrel::user
