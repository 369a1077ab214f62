// The CmdSN window of a session (RFC 7143 3.2.2.1): which commands to take,
// ExpCmdSN, and a MaxCmdSN that opens as commands finish, so that at most
// queue_depth commands are ever in flight.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::iscsi {

// Serial-number arithmetic on 32 bits (RFC 1982), as CmdSN and StatSN use.
inline bool serial_less(std::uint32_t a, std::uint32_t b) {
    return a != b && static_cast<std::int32_t>(a - b) < 0;
}

class command_window {
public:
    enum class verdict {
        accept,  // a new command: run it
        ignore,  // outside the window or a duplicate: drop silently (RFC 7143 3.2.2.1)
    };

    command_window(std::uint32_t first_cmd_sn, std::uint32_t queue_depth);

    // A non-immediate command numbered cmd_sn has arrived.
    verdict receive(std::uint32_t cmd_sn);

    // A command that was counted by receive() has finished.
    void finished();

    std::uint32_t expected() const { return expected_; }
    std::uint32_t maximum() const { return max_advertised_; }
    std::uint32_t in_flight() const { return in_flight_; }

private:
    void advertise();

    std::uint32_t expected_;
    std::uint32_t queue_depth_;
    std::uint32_t in_flight_ = 0;
    std::uint32_t max_advertised_;
    // received_ahead_[i]: CmdSN expected_ + 1 + i has arrived out of order.
    std::vector<bool> received_ahead_;
};

// The place a counted command holds in a window while a handler works on it:
// given back (finished) when the holder goes, so that no early return can
// forget it, unless keep() hands it to whatever answers for the command from
// then on. An immediate command holds none.
class cmd_sn_place {
public:
    cmd_sn_place() = default;
    explicit cmd_sn_place(command_window& window) : window_(&window) {}
    cmd_sn_place(cmd_sn_place&& other) noexcept : window_(std::exchange(other.window_, nullptr)) {}
    cmd_sn_place& operator=(cmd_sn_place&&) = delete;
    ~cmd_sn_place() { give_back(); }

    void give_back() {
        if (auto* w = std::exchange(window_, nullptr)) w->finished();
    }
    // True when there was a place: the caller now owes the window finished().
    [[nodiscard]] bool keep() { return std::exchange(window_, nullptr) != nullptr; }

private:
    command_window* window_ = nullptr;
};

}  // namespace ostrel::iscsi
