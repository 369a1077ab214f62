// What an iscsi_target is configured with: its portal, names, CHAP, limits
// and time limits, and who it tells of its sessions' logins, logouts and
// commands' hops. Apart from the target, so that the sessions read their
// options without the target that holds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "iscsi/chap.h"
#include "iscsi/iscsi_codes.h"
#include "iscsi/negotiation.h"
#include "iscsi/portal_address.h"

namespace ostrel::iscsi {

inline constexpr const char* default_base_name = "iqn.2026-12.local.ostrel";

// A login, a failed login or a logout, for whoever keeps the target's log.
struct session_event {
    enum class kind { login, login_failed, logout } what = kind::login;
    std::string initiator_name;                   // may be empty when a login failed early
    std::string initiator_address;                // "ADDR:PORT" of the peer
    std::string target_name;                      // empty for a discovery session, or when not named yet
    login_status status = login_status::success;  // why a login failed
    std::string chap_name;                        // the CHAP name offered, if any; never the secret
    bool discovery = false;                       // a discovery session, which names no target
};

// The points of one command's way through a session, for a latency budget
// of its hops: the worker woken from a sleep, the command's PDU read, handed
// to the backend, the backend's completion called, its answer queued, and
// what was queued sent (any PDU's flush marks this: an R2T's, a NOP-In's).
enum class session_hop : std::uint8_t {
    worker_woken,
    command_received,
    submitted,
    completed,
    answer_queued,
    answer_sent
};

struct target_options {
    portal_address portal;  // 127.0.0.1:3260 unless told otherwise
    std::string base_name = default_base_name;
    std::optional<chap_credentials> chap;  // set: CHAP is offered, and required of an untrusted peer
    // Whether the peer of a connection may log in without CHAP (and with
    // it, when `chap` is set), given the connected socket; called on the
    // connection's thread when its first PDU has come. A peer it does not
    // trust must pass CHAP, and without `chap` its login fails
    // (authorization failure). Empty: trusted exactly when there is no `chap`.
    std::function<bool(int socket)> trusts_peer;
    target_offer offer;                    // the target's side of each negotiation
    std::uint32_t queue_depth = 64;        // commands in flight per session
    // Largest transfer of one command; larger ones end in CHECK CONDITION
    // (ILLEGAL REQUEST), so that no peer makes us allocate more.
    std::uint32_t max_command_bytes = 16 * 1024 * 1024;
    // Write data held for the port (from its R2T or its arrival to the
    // write's end), in one session and in all together. Room is taken burst
    // by burst as the data is asked for (R2Ts wait for it) and as unsolicited
    // data comes (which, finding none, ends its write in TASK SET FULL); a
    // session holds no more than the total divided among the sessions, or
    // one command's worth when that is more. A write larger than a budget
    // ends in CHECK CONDITION.
    std::uint64_t session_write_budget = 128 * 1024 * 1024;
    std::uint64_t total_write_budget = 512 * 1024 * 1024;
    // Read data in flight (from a read's start at the port until its Data-In
    // is sent), by the same rules: a read that finds no room waits before it
    // goes to the port, so a peer that does not read makes us hold no more.
    std::uint64_t session_read_budget = 128 * 1024 * 1024;
    std::uint64_t total_read_budget = 512 * 1024 * 1024;
    // A write whose next data does not come within this ends in CHECK
    // CONDITION (ABORTED COMMAND, INITIATOR RESPONSE TIMEOUT); the session goes on.
    std::chrono::milliseconds write_data_timeout{30000};
    // The same for a write whose data is not all in this long after the
    // command came, however it trickles.
    std::chrono::milliseconds write_timeout{60000};
    // Sessions in full feature phase; a login beyond them fails with "out of
    // resources".
    std::uint32_t max_sessions = 64;
    // Connections still logging in (not yet authenticated), in all and from
    // one peer address. Counted apart from the sessions, so that silent
    // connections lock out no session. At a bound, the oldest connection
    // that has not sent a complete PDU yet (from that address, for its
    // bound) is shut down to make room, else the oldest whose peer is not
    // trusted; when every one is a trusted peer's, a new connection is
    // closed at once. Until its first PDU has come, a connection has no
    // thread of its own.
    std::uint32_t max_logins = 256;
    std::uint32_t max_logins_per_address = 64;
    // The whole login phase of a connection.
    std::chrono::milliseconds login_timeout{10000};
    // A connection that has not sent its first complete PDU within this
    // is closed (bounded by login_timeout too).
    std::chrono::milliseconds first_pdu_timeout{3000};
    // A session that sends nothing for idle_timeout is sent a NOP-In; one
    // that does not answer it within nop_response_timeout loses its
    // connection. 0: no pings.
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds nop_response_timeout{15000};
    // A peer that stops reading for this long, or that takes this long for
    // what was queued for it at once, loses its connection.
    std::chrono::milliseconds send_timeout{30000};
    // After its disk goes away, how long a session waits for the port to
    // complete its commands before it closes anyway.
    std::chrono::milliseconds drain_timeout{5000};
    // Told of every login, failed login and logout, from the sessions'
    // threads; may be empty.
    std::function<void(const session_event&)> on_session_event;
    // Called, when set, at each hop of every command, on the thread that
    // passes it; it must be quick and must not call into the target.
    void (*on_hop)(session_hop) noexcept = nullptr;
};

}  // namespace ostrel::iscsi
