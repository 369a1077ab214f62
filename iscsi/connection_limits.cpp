#include "iscsi/connection_limits.h"

#include <utility>

namespace ostrel::iscsi {

connection_slot::connection_slot(connection_slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), kind_(other.kind_), address_(std::move(other.address_)) {}

connection_slot& connection_slot::operator=(connection_slot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = std::exchange(other.limits_, nullptr);
        kind_ = other.kind_;
        address_ = std::move(other.address_);
    }
    return *this;
}

void connection_slot::release() {
    if (!limits_) return;
    std::exchange(limits_, nullptr)->give_back(kind_, address_);
}

connection_slot connection_limits::begin_login(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (logins_ >= max_logins_) return {};
    auto [it, added] = logins_by_address_.try_emplace(address, 0);
    if (it->second >= max_logins_per_address_) {
        if (it->second == 0) logins_by_address_.erase(it);  // a bound of 0 admits no one
        return {};
    }
    ++it->second;
    ++logins_;
    return connection_slot(*this, connection_slot::kind::login, address);
}

connection_slot connection_limits::begin_session() {
    std::lock_guard lock(mutex_);
    if (sessions_ >= max_sessions_) return {};
    ++sessions_;
    return connection_slot(*this, connection_slot::kind::session, {});
}

std::uint32_t connection_limits::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

std::uint32_t connection_limits::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

void connection_limits::give_back(connection_slot::kind k, const std::string& address) {
    std::lock_guard lock(mutex_);
    if (k == connection_slot::kind::session) {
        --sessions_;
        return;
    }
    --logins_;
    auto it = logins_by_address_.find(address);
    if (--it->second == 0) logins_by_address_.erase(it);
}

}  // namespace ostrel::iscsi
