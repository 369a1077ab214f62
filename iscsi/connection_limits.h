// How many connections the front end serves, counted apart by phase: those
// still logging in (not yet authenticated, bounded in all and per peer
// address) and the sessions in full feature phase. A slot is held by a
// move-only object and given back when it goes.
//
// A connection that has not sent its first complete PDU yet costs little
// and proves nothing: when a bound is reached, the oldest such connection
// (of the same address, for the bound per address) gives way to the new
// one, so that silent or slow peers, from however many addresses, cannot
// keep a real initiator from logging in. When there is none, the oldest
// whose peer is not trusted (one that must still pass CHAP, and may stall
// in it) gives way; a trusted peer's login never does.
#pragma once

#include <cstdint>
#include <functional>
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
    // The connection's first complete PDU has come: a login slot gives way
    // only when no connection without one can.
    void first_pdu_received();
    // Its peer is trusted: a login slot no longer gives way at all.
    void peer_trusted();

private:
    friend class connection_limits;
    enum class kind { login, session };
    connection_slot(connection_limits& limits, kind k, std::uint64_t id) : limits_(&limits), kind_(k), id_(id) {}

    connection_limits* limits_ = nullptr;
    kind kind_ = kind::login;
    std::uint64_t id_ = 0;
};

// Thread-safe: taken on the listener's thread, given back on the sessions'.
class connection_limits {
public:
    // Asks a connection to end; called under the limits' lock, from the
    // thread that takes a new slot. It must be quick, must not call into the
    // limits, and must not close the descriptor (shutdown(2) it: its own
    // thread closes it, after giving its slot back).
    using give_way = std::function<void()>;

    connection_limits(std::uint32_t max_logins, std::uint32_t max_logins_per_address, std::uint32_t max_sessions)
        : max_logins_(max_logins), max_logins_per_address_(max_logins_per_address), max_sessions_(max_sessions) {}
    connection_limits(const connection_limits&) = delete;
    connection_limits& operator=(const connection_limits&) = delete;

    // A connection from `address` (the peer's IP address, without the port)
    // about to log in. At a bound, the oldest connection there that can give
    // way (has `leave`, and no complete PDU yet or else no trusted peer) is
    // told to, and its place is this one's; not held when none can.
    // `has_spoken`, when given, tells under the same lock whether a complete
    // first PDU has come that the connection's owner has not seen yet: such
    // a connection is no longer the one to give way.
    connection_slot begin_login(const std::string& address, give_way leave = {},
                                std::function<bool()> has_spoken = {});
    // A login about to reach full feature phase; not held when the sessions
    // are all taken.
    connection_slot begin_session();

    std::uint32_t logins() const;
    std::uint32_t sessions() const;
    // Connections told to give way so far.
    std::uint64_t evictions() const;

private:
    friend class connection_slot;
    // In the order in which they give way.
    enum class standing { waiting, logging_in, trusted };
    struct login_entry {
        std::string address;
        give_way leave;
        std::function<bool()> has_spoken;
        standing now = standing::waiting;
    };
    using entries = std::map<std::uint64_t, login_entry>;  // by age: the ids grow

    void give_back(connection_slot::kind k, std::uint64_t id);
    void mark(std::uint64_t id, standing now);
    // Under the lock: tells the oldest connection that can give way (from
    // `address` only, when given), the waiting ones first, to do so; false
    // when there is none.
    bool evict_oldest(const std::string* address);
    bool evict_oldest(const std::string* address, standing which);
    void forget(entries::iterator it);

    const std::uint32_t max_logins_;
    const std::uint32_t max_logins_per_address_;
    const std::uint32_t max_sessions_;
    mutable std::mutex mutex_;
    std::uint32_t sessions_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t evictions_ = 0;
    entries logins_;
    std::map<std::string, std::uint32_t> logins_by_address_;  // only addresses with a login in progress
};

}  // namespace ostrel::iscsi
