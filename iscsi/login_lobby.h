// Where accepted connections wait for their first complete PDU, all on one
// thread: until a peer has sent one, it costs a descriptor and a place in a
// poll set, and no thread of its own. The kernel holds what has come so far
// (SO_RCVLOWAT makes it say "readable" only once enough has), so the lobby
// only peeks. A connection is handed on when its first PDU is complete (or
// claims more than a login may send, for the session to refuse), and closed
// when its peer goes or its time runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "iscsi/connection_limits.h"
#include "net/unique_fd.h"
#include "net/wake_event.h"

namespace ostrel::iscsi {

// Whether a complete first PDU (or one larger than a login may send) waits
// in the socket's receive queue; peeks only.
bool first_pdu_waiting(int socket);

class login_lobby {
public:
    using clock = std::chrono::steady_clock;
    // Runs on the lobby's thread; owns the connection and its slot from then on.
    using hand_off = std::function<void(net::unique_fd connection, connection_slot slot, clock::time_point accepted)>;

    login_lobby(std::chrono::milliseconds patience, hand_off next);
    ~login_lobby();  // stops
    login_lobby(const login_lobby&) = delete;
    login_lobby& operator=(const login_lobby&) = delete;

    // Starts the thread; throws std::system_error when it cannot.
    void start();
    // Closes every waiting connection, and waits for the thread.
    void stop();

    // Any thread. The connection waits at most `patience` from now. Throws
    // std::bad_alloc or std::system_error; the caller still owns what it gave
    // then.
    void admit(net::unique_fd& connection, connection_slot& slot);

    // Connections waiting now.
    std::size_t waiting() const;

private:
    struct entry {
        net::unique_fd connection;
        connection_slot slot;  // after the descriptor: given back before it closes
        clock::time_point accepted;
        clock::time_point deadline;
    };
    enum class verdict { wait, complete, gone };

    void serve();
    verdict look_at(entry& e, short revents);

    const std::chrono::milliseconds patience_;
    const hand_off next_;
    net::wake_event wake_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<entry> arrived_;  // admitted, not yet taken by the thread
    std::size_t waiting_ = 0;
    std::thread thread_;
};

}  // namespace ostrel::iscsi
