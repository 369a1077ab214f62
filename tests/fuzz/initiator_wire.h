// The initiator's end of a session under fuzzing: sends PDUs framed with the
// negotiated digests (or spoiled on purpose) and reads the target's PDUs,
// checking their framing: a digest the target got wrong is a finding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "iscsi/pdu_header.h"
#include "tests/iscsi/pdu_framing.h"

namespace ostrel::fuzz::testing {

// Written in the terms of the iSCSI library they drive.
using namespace ostrel::iscsi;

using target_pdu = iscsi::testing::raw_pdu;

class initiator_wire {
public:
    explicit initiator_wire(int fd) : fd_(fd) {}

    bool header_digest = false;
    bool data_digest = false;

    // False when the target no longer reads (it closed the connection).
    bool send(pdu_header h, std::span<const std::uint8_t> data = {}, std::span<const std::uint8_t> ahs = {},
              bool spoil_header_digest = false, bool spoil_data_digest = false);
    bool send_bytes(std::span<const std::uint8_t> bytes);

    enum class outcome { pdu, nothing_yet, closed };
    // Waits at most `limit` for the next PDU.
    outcome receive(target_pdu& out, std::chrono::milliseconds limit);

private:
    // Reads exactly n bytes; false at end of stream or when the deadline passes.
    bool read_exact(std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline, bool& closed);

    int fd_;
    std::vector<std::uint8_t> partial_;  // bytes of a PDU whose rest has not come yet
};

}  // namespace ostrel::fuzz::testing
