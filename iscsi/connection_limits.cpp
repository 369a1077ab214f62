#include "iscsi/connection_limits.h"

#include <utility>

namespace ostrel::iscsi {

connection_slot::connection_slot(connection_slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), kind_(other.kind_), id_(other.id_) {}

connection_slot& connection_slot::operator=(connection_slot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = std::exchange(other.limits_, nullptr);
        kind_ = other.kind_;
        id_ = other.id_;
    }
    return *this;
}

void connection_slot::release() {
    if (!limits_) return;
    std::exchange(limits_, nullptr)->give_back(kind_, id_);
}

void connection_slot::first_pdu_received() {
    if (limits_ && kind_ == kind::login) limits_->mark(id_, connection_limits::standing::logging_in);
}

void connection_slot::peer_trusted() {
    if (limits_ && kind_ == kind::login) limits_->mark(id_, connection_limits::standing::trusted);
}

void connection_limits::forget(entries::iterator it) {
    auto count = logins_by_address_.find(it->second.address);
    if (--count->second == 0) logins_by_address_.erase(count);
    logins_.erase(it);
}

bool connection_limits::evict_oldest(const std::string* address) {
    return evict_oldest(address, standing::waiting) || evict_oldest(address, standing::logging_in);
}

bool connection_limits::evict_oldest(const std::string* address, standing which) {
    for (auto it = logins_.begin(); it != logins_.end(); ++it) {
        login_entry& e = it->second;
        if (e.now != which || !e.leave || (address && e.address != *address)) continue;
        if (which == standing::waiting && e.has_spoken && e.has_spoken()) {
            e.now = standing::logging_in;  // its PDU is there, not yet seen
            continue;
        }
        // Out of the count now: the connection's own thread gives back a
        // slot that is no longer there, which costs nothing.
        give_way leave = std::move(e.leave);
        forget(it);
        ++evictions_;
        leave();
        return true;
    }
    return false;
}

connection_slot connection_limits::begin_login(const std::string& address, give_way leave,
                                               std::function<bool()> has_spoken) {
    std::lock_guard lock(mutex_);
    if (max_logins_ == 0 || max_logins_per_address_ == 0) return {};  // a bound of 0 admits no one
    auto here = logins_by_address_.find(address);
    if (here != logins_by_address_.end() && here->second >= max_logins_per_address_ && !evict_oldest(&address))
        return {};
    if (logins_.size() >= max_logins_ && !evict_oldest(nullptr)) return {};
    const std::uint64_t id = next_id_++;
    logins_.emplace(id, login_entry{address, std::move(leave), std::move(has_spoken), standing::waiting});
    ++logins_by_address_[address];
    return connection_slot(*this, connection_slot::kind::login, id);
}

connection_slot connection_limits::begin_session() {
    std::lock_guard lock(mutex_);
    if (sessions_ >= max_sessions_) return {};
    ++sessions_;
    return connection_slot(*this, connection_slot::kind::session, 0);
}

std::uint32_t connection_limits::logins() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(logins_.size());
}

std::uint32_t connection_limits::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::uint64_t connection_limits::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

void connection_limits::mark(std::uint64_t id, standing now) {
    std::lock_guard lock(mutex_);
    auto it = logins_.find(id);
    if (it == logins_.end() || it->second.now >= now) return;  // never back to an earlier standing
    it->second.now = now;
    it->second.has_spoken = nullptr;
    if (now == standing::trusted) it->second.leave = nullptr;
}

void connection_limits::give_back(connection_slot::kind k, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (k == connection_slot::kind::session) {
        --sessions_;
        return;
    }
    auto it = logins_.find(id);
    if (it != logins_.end()) forget(it);
}

}  // namespace ostrel::iscsi
