#include "iscsi/command_window.h"

#include <cassert>

namespace ostrel::iscsi {

command_window::command_window(std::uint32_t first_cmd_sn, std::uint32_t queue_depth)
    : expected_(first_cmd_sn),
      queue_depth_(queue_depth),
      max_advertised_(first_cmd_sn + queue_depth - 1),
      received_ahead_(queue_depth, false) {
    assert(queue_depth > 0);
}

command_window::verdict command_window::receive(std::uint32_t cmd_sn) {
    if (serial_less(cmd_sn, expected_) || serial_less(max_advertised_, cmd_sn)) return verdict::ignore;
    std::uint32_t distance = cmd_sn - expected_;
    if (distance > 0) {
        // Ahead of a gap: counted now, ExpCmdSN moves when the gap fills.
        auto slot = distance - 1;
        if (slot >= received_ahead_.size() || received_ahead_[slot]) return verdict::ignore;
        received_ahead_[slot] = true;
        ++in_flight_;
        return verdict::accept;
    }
    ++in_flight_;
    ++expected_;
    // Slot 0 now stands for the new ExpCmdSN: step over every command that
    // had already arrived ahead of the gap.
    while (true) {
        bool arrived = received_ahead_.front();
        received_ahead_.erase(received_ahead_.begin());
        received_ahead_.push_back(false);
        if (!arrived) break;
        ++expected_;
    }
    advertise();
    return verdict::accept;
}

void command_window::finished() {
    assert(in_flight_ > 0);
    --in_flight_;
    advertise();
}

void command_window::advertise() {
    // Room for queue_depth commands counted from the first not yet finished;
    // the initiator ignores a smaller MaxCmdSN, so it never moves back.
    std::uint32_t candidate = expected_ + (queue_depth_ - in_flight_) - 1;
    if (serial_less(max_advertised_, candidate)) max_advertised_ = candidate;
}

}  // namespace ostrel::iscsi
