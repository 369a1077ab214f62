// SCSI Command: the header, its AHS and immediate data read into a task that
// then gathers its write data or goes to the port.
#include "iscsi/session.h"

#include <algorithm>

#include "iscsi/cdb_length.h"
#include "iscsi/lun_address.h"

namespace ostrel::iscsi {
namespace {

// Immediate SCSI commands beyond the window (RFC 7143 11.17.1, reason 6).
constexpr unsigned max_immediate_commands = 8;

queue_action queueing_for(std::uint8_t attribute) {
    switch (static_cast<task_attribute>(attribute)) {
    case task_attribute::ordered: return queue_action::ordered;
    case task_attribute::head_of_queue: return queue_action::head_of_queue;
    default: return queue_action::simple;
    }
}

// What a command's AHS may carry: the CDB bytes past 16 (RFC 7143 11.3.5)
// and the read length of a bidirectional command.
struct command_ahs {
    std::vector<std::uint8_t> extended_cdb;
    std::optional<std::uint32_t> bidirectional_read_length;
};

// False when a header's length runs past the AHS or is zero.
bool read_ahs(std::span<const std::uint8_t> ahs, command_ahs& out) {
    for (std::size_t at = 0; at + ahs_fields::header_length <= ahs.size();) {
        const std::uint8_t* a = ahs.data() + at;
        const std::size_t length = load_be16(a + ahs_fields::length);
        const auto type = static_cast<ahs_type>(a[ahs_fields::type]);
        if (at + ahs_fields::header_length + length > ahs.size() || length < 1) return false;
        if (type == ahs_type::extended_cdb) {
            out.extended_cdb.assign(a + ahs_fields::extended_cdb, a + ahs_fields::header_length + length);
        } else if (type == ahs_type::bidirectional_read_length && length >= 5) {
            out.bidirectional_read_length = load_be32(a + ahs_fields::bidirectional_read_length);
        }
        at += padded_length(ahs_fields::header_length + length);
    }
    return true;
}

// The CDB: all 16 bytes of the field and the rest from the AHS, or as many
// as its group gives; a code whose group gives no length goes with the whole
// field, for the disk to judge. nullopt when an AHS lengthens a code of a
// fixed length, or past the longest CDB.
std::optional<std::vector<std::uint8_t>> assemble_cdb(std::span<const std::uint8_t> field,
                                                      const std::vector<std::uint8_t>& extended) {
    if (!extended.empty()) {
        if (!cdb_may_exceed_field(field[0]) || field.size() + extended.size() > longest_cdb) return std::nullopt;
        std::vector<std::uint8_t> cdb(field.begin(), field.end());
        cdb.insert(cdb.end(), extended.begin(), extended.end());
        return cdb;
    }
    const std::size_t length = cdb_length_for_opcode(field[0]).value_or(field.size());
    return std::vector<std::uint8_t>(field.begin(), field.begin() + length);
}

struct transfer_lengths {
    std::uint32_t write = 0;
    std::uint32_t read = 0;
};

// The expected length is the write's for a bidirectional command, whose read
// length must come in its AHS; nullopt when it did not.
std::optional<transfer_lengths> transfer_lengths_for(bool reads, bool writes, std::uint32_t expected,
                                                     std::optional<std::uint32_t> bidirectional_read_length) {
    if (reads && writes) {
        if (!bidirectional_read_length) return std::nullopt;
        return transfer_lengths{expected, *bidirectional_read_length};
    }
    if (writes) return transfer_lengths{expected, 0};
    if (reads) return transfer_lengths{0, expected};
    return transfer_lengths{};
}

// Immediate data only where negotiated, only for writes, and never more than
// the first burst or the transfer.
bool immediate_data_allowed(std::uint32_t length, bool writes, std::uint32_t write_length,
                            const session_parameters& p) {
    return length == 0 || (writes && p.immediate_data && length <= write_length && length <= p.first_burst_length);
}

}  // namespace

void session::on_scsi_command(const received_pdu& pdu) {
    // Sent once the CmdSN, if one was taken, is back: the Reject carries the
    // window as it is without the refused command.
    if (auto refused = take_scsi_command(pdu)) refuse(pdu.header, *refused);
}

std::optional<session::refusal> session::take_scsi_command(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = scsi_command_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const bool immediate = h.get(common_fields::immediate);

    if (login_.type == session_type::discovery) return refusal{reject_reason::protocol_error};
    // A command whose immediate data was damaged is dropped and not counted:
    // the initiator sends it again (RFC 7143 7.8).
    if (!pdu.data_digest_ok) return refusal{reject_reason::data_digest_error};
    if (tasks_.count(itt)) return refusal{reject_reason::task_in_progress};
    if (immediate && immediate_in_flight_ >= max_immediate_commands)
        return refusal{reject_reason::immediate_command_reject};

    // From here a refusal gives the CmdSN back as `place` goes.
    auto place = take_cmd_sn(h);
    if (!place) return std::nullopt;

    task t;
    t.itt = itt;
    t.immediate = immediate;
    t.lun_field = h.get(common_fields::lun);
    t.lun = decode_lun(t.lun_field);
    t.reads = h.get(f::read);
    t.writes = h.get(f::write);
    t.queueing = queueing_for(h.get(f::attribute));

    command_ahs ahs;
    if (!read_ahs(pdu.ahs, ahs)) return refusal{reject_reason::invalid_pdu_field};
    auto cdb = assemble_cdb(h.get(f::cdb), ahs.extended_cdb);
    if (!cdb) return refusal{reject_reason::invalid_pdu_field};
    t.cdb = std::move(*cdb);
    auto lengths =
        transfer_lengths_for(t.reads, t.writes, h.get(f::expected_data_transfer_length), ahs.bidirectional_read_length);
    if (!lengths) return refusal{reject_reason::protocol_error};
    t.write_length = lengths->write;
    t.read_length = lengths->read;
    if (!immediate_data_allowed(static_cast<std::uint32_t>(pdu.data.size()), t.writes, t.write_length,
                                login_.parameters))
        return refusal{reject_reason::protocol_error, /*closes=*/true};

    t.counted = place->keep();
    open_task(std::move(t), pdu.data, h.get(common_fields::final));
    return std::nullopt;
}

void session::open_task(task t, std::span<const std::uint8_t> immediate_data, bool final) {
    const auto immediate_length = static_cast<std::uint32_t>(immediate_data.size());
    const session_parameters& p = login_.parameters;
    if (t.immediate) ++immediate_in_flight_;
    if (disk_gone_) {
        t.own_answer = target_failure_answer(false);
    } else if (std::max(t.write_length, t.read_length) > services_.options.max_command_bytes ||
               t.write_length > std::min(session_writes_.limit(), services_.total_writes->limit()) ||
               t.read_length > std::min(session_reads_.limit(), services_.total_reads->limit())) {
        t.own_answer = check_condition_answer(sense_invalid_field_in_cdb);
    } else if (t.write_length > 0) {
        // Room is taken as the data is asked for or comes.
        t.reservation = write_reservation::open(session_writes_, services_.total_writes);
    }
    const auto now = std::chrono::steady_clock::now();
    t.whole_deadline = now + services_.options.write_timeout;

    if (t.writes) {
        t.unsolicited_length = immediate_length;
        if (!p.initial_r2t && !final) {
            t.unsolicited_length = std::min(p.first_burst_length, t.write_length);
            t.unsolicited_open = immediate_length < t.unsolicited_length;
        }
        t.next_r2t_offset = t.unsolicited_length;
    }
    const std::uint32_t itt = t.itt;
    auto [it, inserted] = tasks_.emplace(itt, std::move(t));
    task& stored = it->second;
    if (stored.writes && immediate_length > 0) {
        // Data that finds no room is dropped, and its write ends in TASK SET FULL.
        if (!stored.own_answer && !stored.reservation.grow(immediate_length))
            stored.own_answer = status_answer(scsi_status::task_set_full);
        place_data(stored, 0, immediate_data, true);
    }
    stored.unsolicited_received = immediate_length;
    if (!stored.unsolicited_open) {
        if (stored.own_answer) stored.next_r2t_offset = stored.write_length;
        issue_r2ts(stored);
    }
    await_data(stored, now);
    maybe_start(stored);
}

}  // namespace ostrel::iscsi
