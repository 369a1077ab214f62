// The addresses most recently retired (pool freed, IRPs completed, request
// blocks completed), so that a second release can be told from the release
// of something never handed out. An address may be handed out again and
// retired again within the window; only its latest retirement counts. Not
// synchronised: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ostrel::kernel::control {

class retired_addresses {
public:
    explicit retired_addresses(size_t remembered) : window_(remembered) {}

    // Remembers `address`; the oldest retirement in the window is forgotten.
    void retire(const void* address) {
        ++serial_;
        retirement& slot = window_[serial_ % window_.size()];
        if (slot.serial) {
            // The slot's address may have been retired again since; then it stays.
            auto found = latest_.find(slot.address);
            if (found != latest_.end() && found->second == slot.serial) latest_.erase(found);
        }
        slot = {address, serial_};
        latest_[address] = serial_;
    }
    // The address was handed out anew: releasing it is no longer a second release.
    void reuse(const void* address) { latest_.erase(address); }
    bool retired(const void* address) const { return latest_.count(address) != 0; }

private:
    struct retirement {
        const void* address = nullptr;
        uint64_t serial = 0;  // 0: an empty slot
    };
    std::vector<retirement> window_;
    uint64_t serial_ = 0;
    std::unordered_map<const void*, uint64_t> latest_;  // address -> serial of its latest retirement
};

}  // namespace ostrel::kernel::control
