// What the soak knows of each block it wrote: the last write acknowledged,
// and the versions written since whose outcome is unknown (failed, or lost
// with the program that served them), any of which may be on the disk.
// Each block has one writer at a time, so versions of a block only grow.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace ostrel::soak::testing {

class block_ledger {
public:
    struct entry {
        std::uint64_t acknowledged = 0;
        std::set<std::uint64_t> uncertain;  // all newer than acknowledged
    };

    void acknowledged(std::uint32_t lba, std::uint64_t version) {
        std::lock_guard lock(mutex_);
        auto& e = blocks_[lba];
        e.acknowledged = version;
        e.uncertain.clear();
    }
    void uncertain(std::uint32_t lba, std::uint64_t version) {
        std::lock_guard lock(mutex_);
        blocks_[lba].uncertain.insert(version);
    }
    // Whether a read that found `version` is allowed; a version found that
    // was uncertain becomes the one on the disk.
    bool read_found(std::uint32_t lba, std::uint64_t version) {
        std::lock_guard lock(mutex_);
        auto& e = blocks_[lba];
        if (version == e.acknowledged) return true;
        if (!e.uncertain.count(version)) return false;
        e.acknowledged = version;
        e.uncertain.erase(e.uncertain.begin(), e.uncertain.upper_bound(version));
        return true;
    }
    std::vector<std::uint32_t> written() {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> lbas;
        for (auto& [lba, e] : blocks_) lbas.push_back(lba);
        return lbas;
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, entry> blocks_;
};

}  // namespace ostrel::soak::testing
