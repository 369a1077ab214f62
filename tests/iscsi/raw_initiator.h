// A bare iSCSI initiator over a socket, for the tests that send what no real
// initiator would: it builds each PDU by hand and reads back whatever comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi/pdu_header.h"
#include "iscsi/text_data.h"
#include "tests/iscsi/pdu_framing.h"

namespace ostrel::iscsi::testing {

class raw_initiator {
public:
    // From `source` (an IPv4 loopback address of the test's choosing, for
    // peers that must look apart) or whatever the system picks.
    explicit raw_initiator(std::uint16_t port, const char* source = nullptr);
    ~raw_initiator();

    raw_initiator(const raw_initiator&) = delete;
    raw_initiator& operator=(const raw_initiator&) = delete;

    // Logs in, security stage straight to full feature phase with the given
    // keys (digests offered in them are switched on when accepted). Returns
    // the final Login Response. Bytes in same_segment go in the same send as
    // the Login Request, as an initiator that does not wait for the response
    // may send them.
    raw_pdu login(const std::string& target_name, const text_pairs& keys = {},
                  std::span<const std::uint8_t> same_segment = {});

    // Sends a PDU with the session's digests; a corrupted digest on request.
    void send(pdu_header h, std::span<const std::uint8_t> data = {}, bool spoil_header_digest = false,
              bool spoil_data_digest = false, std::span<const std::uint8_t> ahs = {});
    void send_bytes(std::span<const std::uint8_t> bytes);
    // The bytes send() would send.
    std::vector<std::uint8_t> frame(pdu_header h, std::span<const std::uint8_t> data = {},
                                    bool spoil_header_digest = false, bool spoil_data_digest = false,
                                    std::span<const std::uint8_t> ahs = {}) const;
    // Half-closes: the target sees end of stream.
    void finish_sending();

    // The next PDU, or nullopt when the target closed the connection.
    // Fails the test when nothing arrives within the limit.
    std::optional<raw_pdu> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads and drops at most n bytes of what came, waiting up to the limit
    // for them: false once the target has closed.
    bool read_and_drop(std::size_t n, std::chrono::milliseconds limit);
    // Whether anything (or the end) comes within the limit, without reading it.
    bool wait_readable(std::chrono::milliseconds limit);
    // Reads until the target closes; false when it does not within the limit.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the target has closed the connection, without waiting (what
    // it sent is dropped).
    bool closed_now();

    // The status a command ends with (in its SCSI Response or its last
    // Data-In), after whatever data came first, each Data-In checked to be
    // the command's: -1 when the target closed, -2 when another PDU came.
    int command_status(std::uint32_t itt);

    // A SCSI Command header numbered with the next CmdSN.
    pdu_header scsi_command(std::uint32_t itt, std::span<const std::uint8_t> cdb, std::uint32_t expected_length,
                            bool read, bool write, bool final = true);
    pdu_header nop_out(std::uint32_t itt);
    std::uint32_t take_cmd_sn() { return cmd_sn_++; }
    std::uint32_t cmd_sn() const { return cmd_sn_; }

    bool header_digest = false;
    bool data_digest = false;

private:
    bool read_exact(std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline, bool& closed);

    int fd_;
    std::uint32_t cmd_sn_ = 1;
    std::uint32_t exp_stat_sn_ = 0;
};

}  // namespace ostrel::iscsi::testing
