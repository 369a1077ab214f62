// How many connections the front end serves, counted apart by phase: those
// still logging in (not yet authenticated, bounded in all and per peer
// address, so that silent connections from one place cannot lock others
// out) and the sessions in full feature phase. A slot is held by a
// move-only object and given back when it goes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ostrel::iscsi {

class connection_limits;

class connection_slot {
public:
    connection_slot() = default;
    connection_slot(connection_slot&& other) noexcept;
    connection_slot& operator=(connection_slot&& other) noexcept;
    ~connection_slot() { release(); }

    bool held() const { return limits_ != nullptr; }
    void release();

private:
    friend class connection_limits;
    enum class kind { login, session };
    connection_slot(connection_limits& limits, kind k, std::string address)
        : limits_(&limits), kind_(k), address_(std::move(address)) {}

    connection_limits* limits_ = nullptr;
    kind kind_ = kind::login;
    std::string address_;
};

// Thread-safe: taken on the listener's thread, given back on the sessions'.
class connection_limits {
public:
    connection_limits(std::uint32_t max_logins, std::uint32_t max_logins_per_address, std::uint32_t max_sessions)
        : max_logins_(max_logins), max_logins_per_address_(max_logins_per_address), max_sessions_(max_sessions) {}
    connection_limits(const connection_limits&) = delete;
    connection_limits& operator=(const connection_limits&) = delete;

    // A connection from `address` (the peer's IP address, without the port)
    // about to log in; not held when either bound is reached.
    connection_slot begin_login(const std::string& address);
    // A login about to reach full feature phase; not held when the sessions
    // are all taken.
    connection_slot begin_session();

    std::uint32_t logins() const;
    std::uint32_t sessions() const;

private:
    friend class connection_slot;
    void give_back(connection_slot::kind k, const std::string& address);

    const std::uint32_t max_logins_;
    const std::uint32_t max_logins_per_address_;
    const std::uint32_t max_sessions_;
    mutable std::mutex mutex_;
    std::uint32_t logins_ = 0;
    std::uint32_t sessions_ = 0;
    std::map<std::string, std::uint32_t> logins_by_address_;  // only addresses with a login in progress
};

}  // namespace ostrel::iscsi
