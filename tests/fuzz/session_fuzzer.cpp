// One iSCSI session over a socket pair, against RAM disks that can hold
// commands, answer CHECK CONDITION, vanish, and answer task management. The
// harness logs in (digests on or off, as the input chooses), then plays the
// input as a script: SCSI commands built from fields or raw, Data-Out for the
// R2Ts it saw or made up, NOP-Out, task management, Text, Logout, raw PDUs
// (framed with the digests, or spoiled) and raw bytes, and the backend's
// events between them.
//
// After every input:
// - every PDU the target sends is framed right (digests, padding), is a
//   target opcode, carries no more data than the initiator declared it takes,
//   and numbers StatSN one by one, with a command window no wider than the
//   queue depth and an ExpCmdSN that never goes back;
// - each command gets at most one status; Data-In and R2T stay inside the
//   command's expected transfer, and R2Ts inside MaxBurstLength;
// - a WRITE answered GOOD, with all its data sent and nothing else writing
//   meanwhile, left exactly that data on the disk;
// - once the initiator stops sending, the session ends within a bound, and
//   every command it submitted to the backend completed exactly once.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/scsi_codes.h"
#include "iscsi/session.h"
#include "iscsi/text_data.h"
#include "tests/fuzz/counting_backend.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/initiator_wire.h"

namespace {

using namespace ostrel::iscsi;
using namespace ostrel::fuzz::testing;
using namespace std::chrono_literals;

constexpr std::size_t max_operations = 40;
constexpr std::uint32_t block_size = testing::ram_disk_backend::block_size;
constexpr std::uint32_t max_generated_blocks = 8;
constexpr std::uint32_t queue_depth = 8;
constexpr auto short_wait = 2ms;
// Bounds that only a hang exceeds, generous for a loaded machine.
constexpr auto end_limit = 30s;  // for the session to end once the initiator stopped
constexpr auto login_limit = 20s;
const disk_address the_disk{0, 0};
constexpr std::uint8_t op_read10 = 0x28, op_write10 = 0x2A;

struct sent_command {
    std::uint32_t edtl = 0;
    bool reads = false;   // the R and W flags of its header
    bool writes = false;
    bool may_write = false;  // as far as the check knows: a WRITE, or a CDB it does not read
    // Statuses it may still get: one, and one more for each reuse of its
    // tag while it was in flight (the target may answer both).
    unsigned statuses_due = 1;
    // A WRITE(10) the harness built: where it goes and what it sent.
    bool generated_write = false;
    std::uint32_t lba = 0;
    std::uint32_t blocks = 0;
    std::vector<std::uint8_t> data;
    std::vector<bool> covered;
    bool overlapped = false;  // another writer was in flight during its life
    std::uint32_t data_in_bytes = 0;
};

struct seen_r2t {
    std::uint32_t itt, ttt, offset, length;
};

class session_script {
public:
    session_script(FuzzedDataProvider& in, counting_backend& backend, target_services& services, int fd)
        : in_(in), backend_(backend), services_(services), wire_(fd), fd_(fd) {}

    bool log_in();
    void play();
    void finish();

private:
    // Building PDUs.
    pdu_header numbered(opcode op, bool immediate);
    void scsi_command(bool generated);
    void data_out();
    void nop_out();
    void task_management();
    void text_request();
    void logout();
    void raw_pdu();
    void immediate_and_unsolicited(std::uint32_t itt, sent_command& c, pdu_header& h);
    std::vector<std::uint8_t> payload(std::uint32_t itt, std::uint32_t offset, std::uint32_t length);

    // Reading and judging what the target sends.
    void read_available(std::chrono::milliseconds first_wait);
    void judge(const target_pdu& p);
    void answer_of(std::uint32_t itt, std::uint8_t status, std::uint8_t response);
    // Marks every writer in flight as overlapped; true when there was one.
    bool overlap_writers_in_flight();
    void record(std::uint32_t itt, sent_command c);

    FuzzedDataProvider& in_;
    counting_backend& backend_;
    target_services& services_;
    initiator_wire wire_;
    int fd_;
    bool closed_ = false;
    bool framing_lost_ = false;

    std::uint32_t cmd_sn_ = 1;
    std::uint32_t next_stat_sn_ = 0;
    std::optional<std::uint32_t> exp_cmd_sn_;
    std::uint32_t declared_segment_ = 8192;         // what we take
    std::uint32_t target_segment_ = 8192;           // what the target takes
    std::uint32_t max_burst_ = 262144;
    std::uint32_t first_burst_ = 65536;
    bool immediate_data_ = true;
    bool initial_r2t_ = true;
    std::map<std::uint32_t, sent_command> commands_;
    std::vector<seen_r2t> r2ts_;
};

pdu_header session_script::numbered(opcode op, bool immediate) {
    pdu_header h(op);
    h.set(common_fields::immediate, immediate);
    h.set(initiator_sequence_fields::cmd_sn, cmd_sn_);
    h.set(initiator_sequence_fields::exp_stat_sn, next_stat_sn_);
    return h;
}

bool session_script::log_in() {
    const bool header_digest = in_.ConsumeBool(), data_digest = in_.ConsumeBool();
    declared_segment_ = in_.ConsumeIntegralInRange<std::uint32_t>(512, 65536);
    const bool immediate = in_.ConsumeBool(), initial_r2t = in_.ConsumeBool();
    const auto burst = in_.ConsumeIntegralInRange<std::uint32_t>(512, 65536);
    const auto first = in_.ConsumeIntegralInRange<std::uint32_t>(512, burst);
    text_pairs keys{{"InitiatorName", "iqn.2026-12.local.fuzz:initiator"},
                    {"TargetName", services_.registry.name_of(the_disk)},
                    {"SessionType", "Normal"},
                    {"HeaderDigest", header_digest ? "CRC32C" : "None"},
                    {"DataDigest", data_digest ? "CRC32C" : "None"},
                    {"MaxRecvDataSegmentLength", std::to_string(declared_segment_)},
                    {"ImmediateData", immediate ? "Yes" : "No"},
                    {"InitialR2T", initial_r2t ? "Yes" : "No"},
                    {"MaxBurstLength", std::to_string(burst)},
                    {"FirstBurstLength", std::to_string(first)},
                    {"MaxOutstandingR2T", "4"}};
    pdu_header h(opcode::login_request);
    h.set(common_fields::immediate, true);
    h.set(login_request_fields::transit, true);
    h.set(login_request_fields::current_stage, static_cast<std::uint8_t>(login_stage::operational_negotiation));
    h.set(login_request_fields::next_stage, static_cast<std::uint8_t>(login_stage::full_feature_phase));
    const std::uint8_t isid[isid_length] = {0x80, 0, 0, 0, 0, 1};
    h.set(login_request_fields::isid, isid);
    h.set(login_request_fields::cmd_sn, cmd_sn_);
    FUZZ_CHECK(wire_.send(h, serialize_text(keys)));
    target_pdu reply;
    FUZZ_CHECK(wire_.receive(reply, login_limit) == initiator_wire::outcome::pdu);
    FUZZ_CHECK(reply.header.op() == opcode::login_response);
    FUZZ_CHECK(reply.header.get(login_response_fields::status) == 0);  // a well-formed login succeeds
    next_stat_sn_ = reply.header.get(login_response_fields::stat_sn) + 1;
    auto answers = parse_text(reply.data);
    FUZZ_CHECK(answers.has_value());
    for (auto& [k, v] : *answers) {
        if (k == "HeaderDigest") wire_.header_digest = v == "CRC32C";
        if (k == "DataDigest") wire_.data_digest = v == "CRC32C";
        // A number, or Irrelevant (FirstBurstLength without unsolicited data).
        const auto n = parse_number(v).value_or(0);
        if (k == "MaxRecvDataSegmentLength") target_segment_ = static_cast<std::uint32_t>(n);
        if (k == "MaxBurstLength" && n) max_burst_ = static_cast<std::uint32_t>(n);
        if (k == "FirstBurstLength" && n) first_burst_ = static_cast<std::uint32_t>(n);
        if (k == "ImmediateData") immediate_data_ = v == "Yes";
        if (k == "InitialR2T") initial_r2t_ = v == "Yes";
    }
    FUZZ_CHECK(!header_digest || wire_.header_digest);  // offered alone, CRC32C is taken
    first_burst_ = std::min(first_burst_, max_burst_);
    return true;
}

std::vector<std::uint8_t> session_script::payload(std::uint32_t itt, std::uint32_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(itt * 37 + (offset + i) * 11 + ((offset + i) >> 9));
    return bytes;
}

// Puts what a PDU carries into the command's record of what was sent.
static void note_data(sent_command& c, std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    if (!c.generated_write) return;
    for (std::size_t i = 0; i < bytes.size() && offset + i < c.data.size(); ++i) {
        c.data[offset + i] = bytes[i];
        c.covered[offset + i] = true;
    }
}

bool session_script::overlap_writers_in_flight() {
    bool any = false;
    for (auto& [itt, c] : commands_)
        if (c.statuses_due > 0 && c.may_write) any = c.overlapped = true;
    return any;
}

void session_script::record(std::uint32_t itt, sent_command c) {
    if (c.may_write && overlap_writers_in_flight()) c.overlapped = true;
    auto existing = commands_.find(itt);
    if (existing == commands_.end() || existing->second.statuses_due == 0) {
        commands_[itt] = std::move(c);
        return;
    }
    // A tag still in flight: the record covers both commands, loosely.
    sent_command& old = existing->second;
    old.edtl = std::max(old.edtl, c.edtl);
    old.reads |= c.reads;
    old.writes |= c.writes;
    old.may_write |= c.may_write;
    old.generated_write = false;
    ++old.statuses_due;
}

void session_script::immediate_and_unsolicited(std::uint32_t itt, sent_command& c, pdu_header& h) {
    std::vector<std::uint8_t> immediate;
    if (c.writes && immediate_data_ && in_.ConsumeBool()) {
        const auto n = std::min({c.edtl, first_burst_, target_segment_});
        immediate = payload(itt, 0, in_.ConsumeIntegralInRange<std::uint32_t>(0, n));
    }
    h.set(common_fields::final, initial_r2t_ || immediate.size() >= c.edtl || in_.ConsumeBool());
    note_data(c, 0, immediate);
    closed_ |= !wire_.send(h, immediate);
}

void session_script::scsi_command(bool generated) {
    const auto itt = in_.ConsumeIntegralInRange<std::uint32_t>(0, 15);  // small: tags get reused
    auto h = numbered(opcode::scsi_command, in_.ConsumeProbability<float>() < 0.1f);
    if (in_.ConsumeProbability<float>() < 0.1f) h.set(initiator_sequence_fields::cmd_sn, in_.ConsumeIntegral<std::uint32_t>());
    else if (!h.get(common_fields::immediate)) ++cmd_sn_;
    h.set(common_fields::initiator_task_tag, itt);
    if (in_.ConsumeProbability<float>() < 0.05f) h.set(common_fields::lun, in_.ConsumeIntegral<std::uint64_t>());
    sent_command c;
    std::uint8_t cdb[cdb_field_length] = {};
    if (generated) {
        c.writes = in_.ConsumeBool();
        c.reads = !c.writes;
        c.lba = in_.ConsumeIntegralInRange<std::uint32_t>(0, 31);
        c.blocks = in_.ConsumeIntegralInRange<std::uint32_t>(0, max_generated_blocks);
        cdb[0] = c.writes ? op_write10 : op_read10;
        store_be32(&cdb[2], c.lba);
        store_be16(&cdb[7], static_cast<std::uint16_t>(c.blocks));
        c.edtl = c.blocks * block_size;
        if (in_.ConsumeProbability<float>() < 0.15f) c.edtl = in_.ConsumeIntegralInRange<std::uint32_t>(0, 2 * c.edtl + block_size);
        c.generated_write = c.writes && c.edtl == c.blocks * block_size && c.blocks > 0;
    } else {
        auto bytes = in_.ConsumeBytes<std::uint8_t>(cdb_field_length);
        std::copy(bytes.begin(), bytes.end(), cdb);
        c.reads = in_.ConsumeBool();
        c.writes = in_.ConsumeBool();
        c.edtl = in_.ConsumeIntegralInRange<std::uint32_t>(0, 3 * block_size);
    }
    c.may_write = c.writes || cdb[0] != op_read10;
    h.set(scsi_command_fields::read, c.reads);
    h.set(scsi_command_fields::write, c.writes);
    h.set(scsi_command_fields::expected_data_transfer_length, c.edtl);
    h.set(scsi_command_fields::cdb, cdb);
    if (c.generated_write) {
        c.data.assign(c.edtl, 0);
        c.covered.assign(c.edtl, false);
    }
    record(itt, std::move(c));
    immediate_and_unsolicited(itt, commands_[itt], h);
}

void session_script::data_out() {
    pdu_header h(opcode::data_out);
    h.set(data_out_fields::exp_stat_sn, next_stat_sn_);
    std::uint32_t itt, ttt, offset, length;
    if (!r2ts_.empty() && in_.ConsumeBool()) {
        auto& r = r2ts_[in_.ConsumeIntegralInRange<std::size_t>(0, r2ts_.size() - 1)];
        itt = r.itt, ttt = r.ttt, offset = r.offset, length = r.length;
        const auto part = in_.ConsumeIntegralInRange<std::uint32_t>(0, 3);
        if (part == 1) length = std::min(length, target_segment_);
        if (part == 2) offset += in_.ConsumeIntegralInRange<std::uint32_t>(0, 4096), length = in_.ConsumeIntegralInRange<std::uint32_t>(0, 8192);
    } else {
        itt = in_.ConsumeIntegralInRange<std::uint32_t>(0, 15);
        ttt = in_.ConsumeBool() ? reserved_tag : in_.ConsumeIntegral<std::uint32_t>();
        offset = in_.ConsumeIntegralInRange<std::uint32_t>(0, max_generated_blocks * block_size);
        length = in_.ConsumeIntegralInRange<std::uint32_t>(0, 8192);
    }
    length = std::min<std::uint32_t>(length, 65536);
    h.set(common_fields::initiator_task_tag, itt);
    h.set(data_out_fields::target_transfer_tag, ttt);
    h.set(data_out_fields::buffer_offset, offset);
    h.set(data_out_fields::data_sn, in_.ConsumeIntegralInRange<std::uint32_t>(0, 3));
    h.set(common_fields::final, in_.ConsumeBool());
    auto bytes = payload(itt, offset, length);
    const bool spoil = in_.ConsumeProbability<float>() < 0.05f;
    if (auto c = commands_.find(itt); c != commands_.end()) {
        if (spoil && wire_.data_digest) c->second.overlapped = true;  // what lands is not what the check knows
        else note_data(c->second, offset, bytes);
    }
    closed_ |= !wire_.send(h, bytes, {}, false, spoil);
}

void session_script::nop_out() {
    auto h = numbered(opcode::nop_out, true);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, in_.ConsumeBool() ? reserved_tag : 100 + in_.ConsumeIntegralInRange<std::uint32_t>(0, 3));
    h.set(nop_out_fields::target_transfer_tag, reserved_tag);
    auto ping = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 64));
    closed_ |= !wire_.send(h, ping);
}

void session_script::task_management() {
    auto h = numbered(opcode::task_management_request, true);
    h.set(common_fields::final, true);
    h.set(task_request_fields::function, in_.ConsumeIntegralInRange<std::uint8_t>(1, 9));
    h.set(common_fields::initiator_task_tag, 200 + in_.ConsumeIntegralInRange<std::uint32_t>(0, 3));
    h.set(task_request_fields::referenced_task_tag, in_.ConsumeIntegralInRange<std::uint32_t>(0, 15));
    h.set(task_request_fields::ref_cmd_sn, cmd_sn_ - in_.ConsumeIntegralInRange<std::uint32_t>(0, 4));
    closed_ |= !wire_.send(h);
}

void session_script::text_request() {
    auto h = numbered(opcode::text_request, false);
    ++cmd_sn_;
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, 300);
    h.set(text_request_fields::target_transfer_tag, reserved_tag);
    text_pairs keys;
    if (in_.ConsumeBool()) keys.emplace_back("SendTargets", "All");
    else keys.emplace_back(in_.ConsumeRandomLengthString(20), in_.ConsumeRandomLengthString(40));
    closed_ |= !wire_.send(h, serialize_text(keys));
}

void session_script::logout() {
    auto h = numbered(opcode::logout_request, in_.ConsumeBool());
    if (!h.get(common_fields::immediate)) ++cmd_sn_;
    h.set(common_fields::final, true);
    h.set(logout_request_fields::reason, in_.ConsumeIntegralInRange<std::uint8_t>(0, 3));
    h.set(common_fields::initiator_task_tag, 400);
    closed_ |= !wire_.send(h);
}

void session_script::raw_pdu() {
    pdu_header h;
    auto bytes = in_.ConsumeBytes<std::uint8_t>(basic_header_length);
    std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
    auto ahs = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 8) * 4);
    auto data = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 600));
    const bool spoil_header = in_.ConsumeProbability<float>() < 0.05f;
    const bool spoil_data = in_.ConsumeProbability<float>() < 0.05f;
    // Whatever it is, it may write to the disk or add to a command's data.
    for (auto& [itt, c] : commands_) c.overlapped = true;
    // A spoiled header digest ends the connection; without header digests
    // nothing is spoiled and the command counts.
    if (h.op() == opcode::scsi_command && !(spoil_header && wire_.header_digest)) {
        sent_command c;
        c.reads = h.get(scsi_command_fields::read);
        c.writes = h.get(scsi_command_fields::write);
        c.may_write = true;
        c.overlapped = true;
        c.edtl = h.get(scsi_command_fields::expected_data_transfer_length);
        record(h.get(common_fields::initiator_task_tag), std::move(c));
    }
    closed_ |= !wire_.send(h, data, ahs, spoil_header, spoil_data);
}

void session_script::answer_of(std::uint32_t itt, std::uint8_t status, std::uint8_t response) {
    auto found = commands_.find(itt);
    if (framing_lost_ && (found == commands_.end() || found->second.statuses_due == 0)) return;
    FUZZ_CHECK(found != commands_.end());  // a status for a command never sent
    sent_command& c = found->second;
    FUZZ_CHECK(c.statuses_due > 0);        // a second status for one command
    --c.statuses_due;
    const bool good = status == static_cast<std::uint8_t>(scsi_status::good) && response == 0;
    if (!good || !c.generated_write || c.overlapped) return;
    if (std::find(c.covered.begin(), c.covered.end(), false) != c.covered.end()) return;
    auto on_disk = backend_.disks.read_back(the_disk, c.lba, c.blocks);
    FUZZ_CHECK(on_disk == c.data);
}

void session_script::judge(const target_pdu& p) {
    const auto& h = p.header;
    const auto op = h.op();
    FUZZ_CHECK(p.data.size() <= declared_segment_);
    FUZZ_CHECK(op != opcode::login_response);  // the login is over
    const bool advances = op == opcode::scsi_response || op == opcode::task_management_response ||
                          op == opcode::text_response || op == opcode::logout_response || op == opcode::reject ||
                          (op == opcode::nop_in && h.get(common_fields::initiator_task_tag) != reserved_tag) ||
                          (op == opcode::data_in && h.get(data_in_fields::status_present));
    const bool carries_next = op == opcode::ready_to_transfer ||
                              (op == opcode::nop_in && h.get(common_fields::initiator_task_tag) == reserved_tag);
    if (advances || carries_next) {
        FUZZ_CHECK(h.get(target_sequence_fields::stat_sn) == next_stat_sn_);
        if (advances) ++next_stat_sn_;
    }
    if (op != opcode::data_in || h.get(data_in_fields::status_present) || advances || carries_next) {
        const auto exp = h.get(target_sequence_fields::exp_cmd_sn), max = h.get(target_sequence_fields::max_cmd_sn);
        FUZZ_CHECK(static_cast<std::int32_t>(max - exp + 1) >= 0);
        FUZZ_CHECK(max - exp + 1 <= queue_depth);
        if (exp_cmd_sn_) FUZZ_CHECK(static_cast<std::int32_t>(exp - *exp_cmd_sn_) >= 0);
        exp_cmd_sn_ = exp;
    }
    const auto itt = h.get(common_fields::initiator_task_tag);
    switch (op) {
    case opcode::scsi_response:
        answer_of(itt, h.get(scsi_response_fields::status), h.get(scsi_response_fields::response));
        break;
    case opcode::data_in: {
        auto found = commands_.find(itt);
        if (framing_lost_ && (found == commands_.end() || found->second.statuses_due == 0)) break;
        FUZZ_CHECK(found != commands_.end() && found->second.statuses_due > 0);
        auto& c = found->second;
        const std::uint64_t end = std::uint64_t{h.get(data_in_fields::buffer_offset)} + p.data.size();
        FUZZ_CHECK(framing_lost_ || end <= c.edtl);
        c.data_in_bytes += static_cast<std::uint32_t>(p.data.size());
        if (h.get(data_in_fields::status_present)) answer_of(itt, h.get(data_in_fields::status), 0);
        break;
    }
    case opcode::ready_to_transfer: {
        auto found = commands_.find(itt);
        if (framing_lost_ && (found == commands_.end() || !found->second.writes)) break;
        FUZZ_CHECK(found != commands_.end() && found->second.writes);
        const auto offset = h.get(r2t_fields::buffer_offset), length = h.get(r2t_fields::desired_data_transfer_length);
        FUZZ_CHECK(length > 0 && length <= max_burst_);
        FUZZ_CHECK(framing_lost_ || std::uint64_t{offset} + length <= found->second.edtl);
        r2ts_.push_back({itt, h.get(r2t_fields::target_transfer_tag), offset, length});
        if (r2ts_.size() > 16) r2ts_.erase(r2ts_.begin());
        break;
    }
    case opcode::reject:
        // A rejected command gets no status.
        if (p.data.size() >= basic_header_length && (p.data[0] & 0x3f) == static_cast<std::uint8_t>(opcode::scsi_command)) {
            auto found = commands_.find(load_be32(&p.data[16]));
            if (found != commands_.end() && found->second.statuses_due > 0) --found->second.statuses_due;
        }
        break;
    case opcode::nop_in:
    case opcode::task_management_response:
    case opcode::text_response:
    case opcode::logout_response:
    case opcode::async_message:
        break;
    default:
        FUZZ_CHECK(!"the target sent an opcode that is not a target's");
    }
}

void session_script::read_available(std::chrono::milliseconds first_wait) {
    auto wait = first_wait;
    for (;;) {
        target_pdu p;
        const auto got = wire_.receive(p, wait);
        if (got == initiator_wire::outcome::closed) {
            closed_ = true;
            return;
        }
        if (got == initiator_wire::outcome::nothing_yet) return;
        judge(p);
        wait = 0ms;
    }
}

void session_script::play() {
    for (std::size_t i = 0; i < max_operations && in_.remaining_bytes() > 0 && !closed_; ++i) {
        switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
        case 1: scsi_command(true); break;
        case 2: scsi_command(false); break;
        case 3:
        case 4: data_out(); break;
        case 5: nop_out(); break;
        case 6: task_management(); break;
        case 7: text_request(); break;
        case 8: logout(); break;
        case 9: raw_pdu(); break;
        case 10: {
            auto bytes = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 64));
            for (auto& [itt, c] : commands_) c.overlapped = true;
            // The target now reads PDUs where none were sent: any tag may
            // come back.
            framing_lost_ |= !bytes.empty();
            closed_ |= !wire_.send_bytes(bytes);
            break;
        }
        case 11: backend_.disks.hold_commands(in_.ConsumeBool()); break;
        case 12: backend_.disks.release_held(); break;
        case 13:
            if (in_.ConsumeProbability<float>() < 0.3f) {
                backend_.disks.remove_disk(the_disk);
                services_.disk_gone(the_disk);
            } else {
                backend_.check_conditions_to_give = in_.ConsumeIntegralInRange<unsigned>(1, 3);
            }
            break;
        case 14:
            backend_.disks.set_task_management_status(static_cast<std::uint8_t>(
                in_.ConsumeBool() ? srb_status::success : srb_status::bad_function));
            break;
        default: read_available(short_wait); break;
        }
        read_available(0ms);
    }
}

void session_script::finish() {
    // Nothing more comes from the initiator; what is held is let go, so that
    // the session can answer and end.
    backend_.disks.hold_commands(false);
    backend_.disks.release_held();
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + end_limit;
    while (!closed_) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the session never ended
        read_available(50ms);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    counting_backend backend;
    backend.disks.add_disk(the_disk);
    target_options options;
    options.queue_depth = queue_depth;
    options.login_timeout = login_limit;
    options.send_timeout = 5s;
    options.drain_timeout = 500ms;
    target_services services(backend, options);
    services.registry.add(the_disk);

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    auto s = std::make_shared<session>(ostrel::net::unique_fd(fds[1]), services, connection_slot{});
    std::thread worker([s] { s->run(); });
    {
        session_script script(in, backend, services, fds[0]);
        if (script.log_in()) script.play();
        script.finish();
    }
    worker.join();
    s.reset();
    // The backend's own thread may still be delivering the last completions.
    const auto deadline = std::chrono::steady_clock::now() + end_limit;
    while (backend.completed < backend.submitted) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // a submitted command never completed
        std::this_thread::sleep_for(1ms);
    }
    FUZZ_CHECK(backend.completed == backend.submitted);
    FUZZ_CHECK(backend.completed_twice == 0);
    ::close(fds[0]);
    return 0;
}
