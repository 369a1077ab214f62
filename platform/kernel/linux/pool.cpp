// Tagged pool. Every block is recorded with its tag, size and the routine
// that allocated it, so that a free with another tag, a second free and a
// leak at unload are all caught. The record lives beside the block, not in
// it, so that checking a bad free never reads freed memory.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <cxxabi.h>
#include <dlfcn.h>

#include "platform/kernel/linux/kernel_internal.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

namespace {

// Fresh non-zeroed pool is filled with this, so that code relying on zeroed
// memory it did not ask for goes wrong here as it would on Windows.
constexpr unsigned char uninitialized_fill = 0xA5;
constexpr size_t remembered_frees = 4096;

// Driver Verifier's parameter 1 for the pool rules.
constexpr ULONG_PTR paged_above_apc = 0x01;
constexpr ULONG_PTR nonpaged_above_dispatch = 0x02;
constexpr ULONG_PTR free_of_unallocated = 0x10;
constexpr ULONG_PTR free_above_dispatch = 0x12;
constexpr ULONG_PTR free_twice = 0x13;
constexpr ULONG_PTR free_bad_parameter = 0x16;
constexpr ULONG_PTR unload_with_pool = 0x62;

struct block_record {
    ULONG tag;
    size_t size;
    const void* site;
};

struct pool_registry {
    std::mutex mutex;
    std::unordered_map<const void*, block_record> live;
    ostrel::kernel::control::retired_addresses freed{remembered_frees};
};

pool_registry& registry() {
    static auto* instance = new pool_registry;  // outlives every static destructor
    return *instance;
}

bool is_paged(POOL_TYPE type) {
    return (type & 1) != 0;
}

PVOID allocate(bool paged, SIZE_T bytes, ULONG tag, bool zeroed, const char* routine, const void* caller) {
    auto& self = current_thread();
    if (paged && self.irql > APC_LEVEL)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, paged_above_apc,
                  "allocating paged pool above APC_LEVEL", routine, caller);
    if (!paged && self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, nonpaged_above_dispatch,
                  "allocating nonpaged pool above DISPATCH_LEVEL", routine, caller);
    if (ostrel::kernel::detail::consume_fault(ostrel::kernel::detail::fault_point::pool_allocation, tag)) return nullptr;
    void* block = std::malloc(bytes ? bytes : 1);  // 16-byte aligned, as pool is on x64
    if (!block) return nullptr;
    std::memset(block, zeroed ? 0 : uninitialized_fill, bytes);
    auto& pool = registry();
    std::lock_guard lock(pool.mutex);
    pool.live[block] = {tag, bytes, caller};
    pool.freed.reuse(block);
    return block;
}

void release(PVOID block, ULONG tag, bool check_tag, const char* routine, const void* caller) {
    auto& self = current_thread();
    if (self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, free_above_dispatch,
                  "freeing pool above DISPATCH_LEVEL", routine, caller);
    auto& pool = registry();
    {
        std::lock_guard lock(pool.mutex);
        auto found = pool.live.find(block);
        if (found == pool.live.end()) {
            bool twice = pool.freed.retired(block);
            pool.mutex.unlock();
            if (twice)
                violation(ostrel::kernel::control::driver_verifier_detected_violation, free_twice,
                          "freeing pool that was already freed", routine, caller);
            violation(ostrel::kernel::control::driver_verifier_detected_violation, free_of_unallocated,
                      "freeing an address that no pool allocation returned", routine, caller);
        }
        if (check_tag && found->second.tag != tag) {
            std::string rule = "freeing pool with tag '" + ostrel::kernel::control::tag_text(tag) +
                               "' that was allocated with '" + ostrel::kernel::control::tag_text(found->second.tag) + "'";
            pool.mutex.unlock();
            violation(ostrel::kernel::control::driver_verifier_detected_violation, free_bad_parameter, rule, routine, caller);
        }
        pool.live.erase(found);
        pool.freed.retire(block);
    }
    std::free(block);
}

std::string site_text(const void* site) {
    Dl_info info{};
    if (site && dladdr(site, &info) && info.dli_sname) {
        int status = 0;
        char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && readable ? readable : info.dli_sname;
        std::free(readable);
        return name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", site);
    return text;
}

}  // namespace

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return allocate(is_paged(PoolType), NumberOfBytes, Tag, false, "ExAllocatePoolWithTag", KERNEL_CALLER());
}

extern "C" PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    return allocate((Flags & POOL_FLAG_PAGED) != 0, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0,
                    "ExAllocatePool2", KERNEL_CALLER());
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    release(P, Tag, true, "ExFreePoolWithTag", KERNEL_CALLER());
}

extern "C" VOID NTAPI ExFreePool(PVOID P) {
    release(P, 0, false, "ExFreePool", KERNEL_CALLER());
}

namespace ostrel::kernel::control {

std::string tag_text(ULONG tag) {
    std::string text(4, ' ');
    std::memcpy(text.data(), &tag, 4);
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '.';
    return text;
}

std::vector<pool_block> pool_outstanding() {
    auto& pool = registry();
    std::lock_guard lock(pool.mutex);
    std::vector<pool_block> blocks;
    for (const auto& [address, record] : pool.live) blocks.push_back({record.tag, record.size, address, record.site});
    return blocks;
}

std::string describe_pool_blocks(const std::vector<pool_block>& blocks) {
    std::string text;
    for (const auto& block : blocks) {
        char line[96];
        std::snprintf(line, sizeof line, "  '%s' %zu bytes at %p, allocated in ", tag_text(block.tag).c_str(),
                      block.size, block.address);
        text += line;
        text += site_text(block.allocation_site);
        text += "\n";
    }
    return text;
}

void check_no_pool_leaks(const char* when) {
    auto blocks = pool_outstanding();
    if (blocks.empty()) return;
    std::string rule = "pool still allocated " + std::string(when) + " (" + std::to_string(blocks.size()) +
                       (blocks.size() == 1 ? " block):\n" : " blocks):\n") + describe_pool_blocks(blocks);
    violation(driver_verifier_detected_violation, unload_with_pool, rule, "the pool leak check", KERNEL_CALLER());
}

}  // namespace ostrel::kernel::control
