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
    case task_attribute::ordered:
        return queue_action::ordered;
    case task_attribute::head_of_queue:
        return queue_action::head_of_queue;
    default:
        return queue_action::simple;
    }
}

}  // namespace

void session::on_scsi_command(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = scsi_command_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const bool immediate = h.get(common_fields::immediate);

    if (login_.type == session_type::discovery) return reject(h, reject_reason::protocol_error);
    // A command whose immediate data was damaged is dropped and not counted:
    // the initiator sends it again (RFC 7143 7.8).
    if (!pdu.data_digest_ok) return reject(h, reject_reason::data_digest_error);
    if (tasks_.count(itt)) return reject(h, reject_reason::task_in_progress);
    if (immediate && immediate_in_flight_ >= max_immediate_commands)
        return reject(h, reject_reason::immediate_command_reject);

    bool counted;
    if (!take_cmd_sn(h, counted)) return;

    task t;
    t.itt = itt;
    t.counted = counted;
    t.immediate = immediate;
    t.lun_field = h.get(common_fields::lun);
    t.lun = decode_lun(t.lun_field);
    t.reads = h.get(f::read);
    t.writes = h.get(f::write);
    t.queueing = queueing_for(h.get(f::attribute));
    const std::uint32_t expected = h.get(f::expected_data_transfer_length);

    // The CDB: its group gives the length, an Extended CDB AHS the bytes
    // past 16 (RFC 7143 11.3.5); the bidirectional read length has its own AHS.
    auto cdb16 = h.get(f::cdb);
    std::optional<std::uint32_t> bidi_read_length;
    std::vector<std::uint8_t> extended;
    for (std::size_t at = 0; at + ahs_fields::header_length <= pdu.ahs.size();) {
        const std::uint8_t* a = pdu.ahs.data() + at;
        const std::size_t length = load_be16(a + ahs_fields::length);
        const auto type = static_cast<ahs_type>(a[ahs_fields::type]);
        if (at + ahs_fields::header_length + length > pdu.ahs.size() || length < 1) {
            release_cmd_sn(counted);
            return reject(h, reject_reason::invalid_pdu_field);
        }
        if (type == ahs_type::extended_cdb) {
            extended.assign(a + ahs_fields::extended_cdb, a + ahs_fields::header_length + length);
        } else if (type == ahs_type::bidirectional_read_length && length >= 5) {
            bidi_read_length = load_be32(a + ahs_fields::bidirectional_read_length);
        }
        at += padded_length(ahs_fields::header_length + length);
    }
    if (!extended.empty()) {
        t.cdb.assign(cdb16.begin(), cdb16.end());
        t.cdb.insert(t.cdb.end(), extended.begin(), extended.end());
    } else if (auto length = cdb_length_for_opcode(cdb16[0])) {
        t.cdb.assign(cdb16.begin(), cdb16.begin() + *length);
    } else {
        // No length from the group and no AHS with the rest: the CDB field
        // cannot be read.
        release_cmd_sn(counted);
        return reject(h, reject_reason::invalid_pdu_field);
    }

    if (t.reads && t.writes) {
        if (!bidi_read_length) {
            release_cmd_sn(counted);
            return reject(h, reject_reason::protocol_error);
        }
        t.write_length = expected;
        t.read_length = *bidi_read_length;
    } else if (t.writes) {
        t.write_length = expected;
    } else if (t.reads) {
        t.read_length = expected;
    }

    const std::uint32_t immediate_length = static_cast<std::uint32_t>(pdu.data.size());
    const session_parameters& p = login_.parameters;
    // Immediate data only where negotiated, only for writes, and never more
    // than the first burst or the transfer.
    if (immediate_length > 0 &&
        (!t.writes || !p.immediate_data || immediate_length > t.write_length || immediate_length > p.first_burst_length)) {
        release_cmd_sn(counted);
        return protocol_failure(h);
    }

    if (immediate) ++immediate_in_flight_;
    if (disk_gone_) {
        t.own_answer = target_failure_answer(false);
    } else if (std::max(t.write_length, t.read_length) > services_.options.max_command_bytes) {
        t.own_answer = check_condition_answer(sense_invalid_field_in_cdb);
    } else if (t.writes) {
        t.data_out.resize(t.write_length);
    }

    if (t.writes) {
        t.unsolicited_length = immediate_length;
        if (!p.initial_r2t && !h.get(common_fields::final)) {
            t.unsolicited_length = std::min(p.first_burst_length, t.write_length);
            t.unsolicited_open = immediate_length < t.unsolicited_length;
        }
        t.next_r2t_offset = t.unsolicited_length;
    }
    auto [it, inserted] = tasks_.emplace(itt, std::move(t));
    task& stored = it->second;
    if (stored.writes && immediate_length > 0) place_data(stored, 0, pdu.data, true);
    stored.unsolicited_received = immediate_length;
    if (!stored.unsolicited_open) {
        if (stored.own_answer) stored.next_r2t_offset = stored.write_length;
        issue_r2ts(stored);
    }
    maybe_start(stored);
}

}  // namespace ostrel::iscsi
