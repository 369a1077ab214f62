/*
 * Keeps, under one mutex, a map from disk address to a presence flag and the sessions attached
 * there. Sessions attach only to a disk that is present, and lookups and listings skip entries
 * whose flag is off. Removing a disk clears the flag but leaves the entry while sessions are still
 * listed; the last detach then erases it. Sessions are held weakly, so the registry keeps none
 * alive, and callers get shared pointers they can use after the lock is released.
 */
#include "iscsi/target_registry.h"

#include <algorithm>
#include <cctype>

namespace ostrel::iscsi {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters where char is signed: std::tolower is undefined for negative
               // values other than EOF.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

target_registry::target_registry(std::string base_name) : base_name_(std::move(base_name)) {}

std::string target_registry::name_of(disk_address disk) const {
    return base_name_ + ":a" + std::to_string(disk.adapter) + ".t" + std::to_string(disk.target);
}

std::optional<disk_address> target_registry::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [disk, t] : targets_)
        if (t.present && same_name(name_of(disk), name)) return disk;
    return std::nullopt;
}

std::vector<disk_address> target_registry::present() const {
    std::lock_guard lock(mutex_);
    std::vector<disk_address> out;
    for (const auto& [disk, t] : targets_)
        if (t.present) out.push_back(disk);
    return out;
}

bool target_registry::is_present(disk_address disk) const {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(disk);
    return it != targets_.end() && it->second.present;
}

void target_registry::add(disk_address disk) {
    std::lock_guard lock(mutex_);
    // If old sessions still linger on a removed disk, this revives their entry with the list
    // intact.
    targets_[disk].present = true;
}

std::vector<std::shared_ptr<session>> target_registry::remove(disk_address disk) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<session>> out;
    auto it = targets_.find(disk);
    if (it == targets_.end()) return out;
    it->second.present = false;
    for (auto& a : it->second.sessions)
        if (auto s = a.owner.lock()) out.push_back(std::move(s));
    if (it->second.sessions.empty()) targets_.erase(it);
    return out;
}

bool target_registry::attach(disk_address disk, const session_identity& identity, const std::shared_ptr<session>& s,
                             std::shared_ptr<session>& replaced) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(disk);
    if (it == targets_.end() || !it->second.present) return false;
    auto& list = it->second.sessions;
    for (auto a = list.begin(); a != list.end(); ++a) {
        if (a->identity == identity) {
            // Written only on a match, and null if that session has already expired.
            replaced = a->owner.lock();
            list.erase(a);
            break;
        }
    }
    // The raw pointer lets detach find the entry even when the weak one can no longer be locked.
    list.push_back({identity, s, s.get()});
    return true;
}

void target_registry::detach(disk_address disk, const session* s) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(disk);
    if (it == targets_.end()) return;
    auto& list = it->second.sessions;
    // A session that was replaced matches nothing here, so its late detach leaves its successor in
    // place.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const attached& a) { return a.key == s; }), list.end());
    if (!it->second.present && list.empty()) targets_.erase(it);
}

std::vector<std::shared_ptr<session>> target_registry::sessions_of(disk_address disk) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<session>> out;
    auto it = targets_.find(disk);
    if (it == targets_.end()) return out;
    for (const auto& a : it->second.sessions)
        if (auto s = a.owner.lock()) out.push_back(std::move(s));
    return out;
}

}  // namespace ostrel::iscsi
