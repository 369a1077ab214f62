/*
 * Runs one iSCSI connection from login to close on the thread that calls run(). That thread
 * alternates between queued events and PDUs from the socket, so the task tables need no lock;
 * other threads reach it through post(), which guards the event queue with a mutex and wakes the
 * poll. A SCSI command becomes a task that gathers its write data, goes to the backend, and is
 * answered when the completion comes back as an event. Task management, disk departure and logout
 * each wait for tasks at the port before they finish.
 */
#include "iscsi/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <system_error>

#include "iscsi/cdb_length.h"

namespace ostrel::iscsi {
namespace {

// Login PDUs are bounded by the default segment length (RFC 7143 13.12):
// ours is declared for full feature phase only.
constexpr std::uint32_t login_segment_length = 8192;
// Text requests continued over several PDUs, joined.
constexpr std::size_t max_text_request = 64 * 1024;
// PDUs taken from the socket before completions get their turn again.
constexpr int pdus_per_turn = 32;
// Immediate SCSI commands beyond the window (RFC 7143 11.17.1, reason 6).
constexpr unsigned max_immediate_commands = 8;
// Sense data room given to the port: SenseInfoBufferLength is one byte.
constexpr std::uint8_t sense_room = 255;
// Sense data in a SCSI Response is preceded by a two-byte big-endian SenseLength, which
// send_answer() passes to the writer as the prefix.
constexpr std::size_t sense_length_prefix = 2;

// Values without a case of their own, untagged among them, are queued as simple.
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

// LUN 0 to 16383 in the SAM-2 single-level formats (peripheral and flat
// addressing); anything else is passed on as a LUN no disk has.
std::uint16_t decode_lun(std::uint64_t field) {
    // The top two bits select the addressing method and the next 14 hold the LUN. A first word of
    // 0x0005 (peripheral) or 0x4005 (flat) gives LUN 5 either way; nonzero lower 48 bits would
    // name a deeper level, so they lead to 0xffff.
    const std::uint8_t method = static_cast<std::uint8_t>(field >> 62);
    const std::uint64_t rest = field & ((std::uint64_t{1} << 48) - 1);
    if ((method == 0 || method == 1) && rest == 0) return static_cast<std::uint16_t>((field >> 48) & 0x3fff);
    return 0xffff;
}

// Masks off the flag bits before comparing, so 0x81 (success with the autosense flag) still counts
// as success.
task_response task_response_for(std::uint8_t srb) {
    switch (static_cast<srb_status>(srb & srb_status_mask)) {
    case srb_status::success:
        return task_response::function_complete;
    // What the driver answers to every task-management request: the port
    // cannot carry the function out.
    case srb_status::bad_function:
    case srb_status::invalid_request:
        return task_response::function_not_supported;
    case srb_status::invalid_lun:
        return task_response::lun_does_not_exist;
    default:
        return task_response::function_rejected;
    }
}

}  // namespace

std::uint16_t target_services::allocate_tsih() {
    // TSIH 0 means "new session" on the wire: never hand it out.
    std::uint16_t t;
    // The counter wraps, so 0 does come up in time; the loop then simply takes the next value.
    do t = next_tsih.fetch_add(1); while (t == 0);
    return t;
}

void target_services::disk_gone(disk_address disk) {
    // Only posts an event to each session, so it may be called from inside a session's own event
    // handler without changing that session's tasks under it.
    for (auto& s : registry.sessions_of(disk)) s->disk_departed();
}

session::session(int fd, target_services& services)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), services_(services), reader_(fd), writer_(fd) {
    // The eventfd is non-blocking, so reading it when nothing is pending returns at once instead
    // of stalling the worker.
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

// The descriptors are closed here and not at the end of run(). Backend callbacks hold a shared
// pointer to the session, so a late post() cannot write to a descriptor number that has meanwhile
// been given to something else.
session::~session() {
    ::close(fd_);
    ::close(wake_fd_);
}

// ---------------------------------------------------------------- events

void session::post(event e) {
    // Whether the queue was empty is decided under the lock. If it was not, an earlier post() has
    // already written, or is about to write, the wake-up that covers this event too.
    bool first;
    {
        std::lock_guard lock(events_mutex_);
        // After run() has ended nobody would drain the queue, so late completions are dropped
        // here.
        if (!accepting_events_) return;
        first = events_.empty();
        events_.push_back(std::move(e));
    }
    // One wake-up per batch: the worker takes the whole queue at once.
    if (first) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
    }
}

void session::disk_departed() { post(departed{}); }
void session::shut_down() { post(shutdown_request{}); }

// Sleeps until the socket is readable, an event is posted or the time is up; a timeout of -1 waits
// without limit. Callers ignore the result and look at both the queue and the reader afterwards,
// so an early return does no harm.
bool session::wait_for_work(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    // A signal is no failure: revents stay at their initial zero and the caller goes round its
    // loop again.
    if (n < 0 && errno != EINTR) {
        close_connection();
        return false;
    }
    // The eventfd is reset before drain_events() takes the queue. An event posted in between costs
    // at most one needless wake-up; resetting it after the queue was taken could swallow the
    // wake-up of an event still waiting.
    if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto ignored = ::read(wake_fd_, &count, sizeof count);
    }
    return n > 0;
}

void session::drain_events() {
    std::vector<event> batch;
    {
        // The queue is swapped out so that handlers run without the lock. They can post to this
        // same session, as on_command_done() does through disk_gone(), and would deadlock if the
        // mutex were still held.
        std::lock_guard lock(events_mutex_);
        batch.swap(events_);
    }
    for (auto& e : batch) {
        if (auto* d = std::get_if<command_done>(&e)) {
            on_command_done(*d);
        } else if (auto* t = std::get_if<task_management_done>(&e)) {
            on_task_management_done(*t);
        } else if (std::holds_alternative<departed>(e)) {
            on_departed();
        } else {
            // The remaining alternative is a shutdown request, posted for instance when a newer
            // session replaces this one.
            close_connection();
        }
    }
}

// ---------------------------------------------------------------- lifecycle

void session::run() {
    // Without TCP_NODELAY, a small PDU such as a response could be held back until earlier data is
    // acknowledged.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto send_ms = services_.options.send_timeout.count();
    // Split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<time_t>(send_ms / 1000), static_cast<suseconds_t>((send_ms % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // Returns once the connection is over, whatever ended it; the teardown below is shared by
    // failed logins and finished sessions.
    if (run_login()) run_full_feature();

    ::shutdown(fd_, SHUT_RDWR);
    // Discovery sessions and failed logins were never attached, so there is nothing to detach for
    // them.
    if (attached_) services_.registry.detach(login_.disk, this);
    std::lock_guard lock(events_mutex_);
    // Cleared under the same lock post() takes, so no event can slip in after the queue is
    // emptied.
    accepting_events_ = false;
    events_.clear();
}

bool session::run_login() {
    login_environment env;
    env.offer = services_.options.offer;
    env.chap = services_.options.chap;
    env.queue_depth = services_.options.queue_depth;
    // These callbacks capture this, which is sound because the negotiation object is local to this
    // function and cannot outlive the session.
    env.find_target = [this](const std::string& name) { return services_.registry.find(name); };
    env.allocate_tsih = [this] { return services_.allocate_tsih(); };
    login_negotiation login(std::move(env));

    reader_.set_max_data_segment_length(login_segment_length);
    // Fixed once before the loop, so that waiting for several PDUs shares one allowance instead of
    // starting a new one for each.
    const auto deadline = std::chrono::steady_clock::now() + services_.options.login_timeout;
    while (!closing_) {
        received_pdu pdu;
        auto status = reader_.next(pdu);
        if (status == receive_status::would_block) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so less than one millisecond left
            // already counts as expired.
            if (left.count() <= 0) return false;
            wait_for_work(static_cast<int>(left.count()));
            drain_events();
            continue;
        }
        if (status != receive_status::pdu) return false;
        // Anything but a Login Request before full feature phase ends the
        // connection (RFC 7143 6.3).
        if (pdu.header.op() != opcode::login_request) return false;
        auto reply = login.handle(pdu.header, pdu.data);
        // The reply goes out before the state is examined, so the initiator also receives the
        // answer that tells it why a login failed.
        if (!writer_.send(reply.header, reply.data)) return false;
        if (login.current() == login_negotiation::state::failed) return false;
        if (login.current() == login_negotiation::state::full_feature) {
            // From here on the session works from this copy of the outcome; the negotiation object
            // goes away on return.
            login_ = login.outcome();
            return true;
        }
    }
    return false;
}

void session::run_full_feature() {
    const session_parameters& p = login_.parameters;
    stat_sn_ = login_.next_stat_sn;
    // The command window starts at the CmdSN the login ended with. It has to exist before the
    // first fill_sequence_numbers(), which reads it for every header.
    window_.emplace(login_.first_cmd_sn, services_.options.queue_depth);
    negotiator_.emplace(services_.options.offer, p);
    // Login PDUs carry no digests, so the switch waits until the last login reply has been sent.
    // The segment limit declared by this side likewise replaces the login limit only now.
    reader_.set_digests(p.header_digest, p.data_digest);
    writer_.set_digests(p.header_digest, p.data_digest);
    reader_.set_max_data_segment_length(p.target_max_recv_data_segment_length);
    full_feature_ = true;

    if (login_.type == session_type::normal) {
        std::string isid(login_.isid.begin(), login_.isid.end());
        std::shared_ptr<session> replaced;
        // Attaching makes the session visible to disk_gone() and hands back the session it
        // replaces, if there is one. That session is ended through its own event queue, because
        // its state belongs to another worker.
        if (!services_.registry.attach(login_.disk, {login_.initiator_name, isid}, shared_from_this(), replaced))
            return;  // the disk went away during login
        attached_ = true;
        // Session reinstatement: the old session of this initiator and ISID ends.
        if (replaced) replaced->shut_down();
    }

    bool more_buffered = false;
    while (!closing_) {
        // Waiting for the port to finish commands is bounded: after the
        // disk went away, and after a Logout.
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        // Both deadlines are checked on each round and the nearer one bounds the poll. With 3000
        // ms left to drain and 1200 ms left for the logout, the poll waits at most 1200 ms.
        if (disk_gone_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline_ - now);
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count());
        }
        if (logout_itt_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(logout_deadline_ - now);
            if (left.count() <= 0) {
                // Time is up for the logout: answer it although some tasks are still at the port.
                maybe_finish_logout(true);
                break;
            }
            timeout = timeout < 0 ? static_cast<int>(left.count()) : std::min(timeout, static_cast<int>(left.count()));
        }
        if (more_buffered) timeout = 0;  // PDUs already read wait in the buffer
        wait_for_work(timeout);
        // Events come before new PDUs, so that completions already queued open the command window
        // before further commands are judged against it.
        drain_events();
        more_buffered = false;
        for (int i = 0; i < pdus_per_turn && !closing_; ++i) {
            received_pdu pdu;
            auto status = reader_.next(pdu);
            if (status == receive_status::would_block) break;
            // Becomes true on the last PDU of a full turn. The reader may then hold more PDUs in
            // its own buffer, which poll() cannot see, so the next wait must not block.
            more_buffered = i + 1 == pdus_per_turn;
            if (status == receive_status::pdu) {
                handle_pdu(pdu);
                continue;
            }
            // A data segment longer than we declared: say why, then close,
            // since its bytes cannot be trusted to frame the next PDU.
            if (status == receive_status::oversized) protocol_failure(pdu.header);
            // Reached for every status other than a whole PDU or would_block: end of stream,
            // broken framing, an oversized segment or a socket error.
            close_connection();
        }
        if (disk_gone_ && tasks_.empty()) break;
    }
}

// ---------------------------------------------------------------- sending

void session::fill_sequence_numbers(pdu_header& h, bool advance_stat_sn) {
    h.set(target_sequence_fields::stat_sn, advance_stat_sn ? stat_sn_++ : stat_sn_);
    h.set(target_sequence_fields::exp_cmd_sn, window_->expected());
    h.set(target_sequence_fields::max_cmd_sn, window_->maximum());
}

bool session::send(pdu_header& h, std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
    // Once the session is closing, sends do nothing and report false, so handlers may carry on
    // with their bookkeeping without testing each call.
    if (closing_) return false;
    if (!writer_.send(h, data, prefix)) {
        close_connection();
        return false;
    }
    return true;
}

// Leaves the command window alone: a caller that has already taken a CmdSN must release it first.
// The Reject itself consumes a StatSN.
void session::reject(const pdu_header& rejected, reject_reason reason) {
    pdu_header h(opcode::reject);
    h.set(common_fields::final, true);
    h.set(reject_fields::reason, static_cast<std::uint8_t>(reason));
    h.set(common_fields::initiator_task_tag, reserved_tag);
    fill_sequence_numbers(h, true);
    // The data segment is the header of the rejected PDU.
    send(h, rejected.bytes);
}

void session::protocol_failure(const pdu_header& rejected) {
    reject(rejected, reject_reason::protocol_error);
    close_connection();
}

std::uint32_t session::new_transfer_tag() {
    std::uint32_t t;
    // Skips the reserved value, tags of R2Ts still open and the tag of a text exchange in
    // progress, so a tag that comes back identifies one transfer even after the counter has
    // wrapped.
    do t = next_ttt_++; while (t == reserved_tag || transfer_tags_.count(t) || t == text_ttt_);
    return t;
}

std::string session::target_address() const {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The configured portal is only the fallback. The socket's local address is the one the
    // initiator really reached, which matters when the portal is a wildcard address or asks for
    // any free port.
    portal_address portal = services_.options.portal;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET6_ADDRSTRLEN] = {};
        if (local.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&local);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            portal = {text, ntohs(a->sin_port)};
        } else if (local.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&local);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            portal = {text, ntohs(a->sin6_port)};
        }
    }
    return portal.to_string();
}

// ---------------------------------------------------------------- dispatch

bool session::take_cmd_sn(const pdu_header& header, bool& counted) {
    counted = false;
    if (header.get(common_fields::immediate)) return true;
    // RFC 7143 3.2.2.1: outside the window or a duplicate is silently ignored.
    if (window_->receive(header.get(initiator_sequence_fields::cmd_sn)) == command_window::verdict::ignore) return false;
    counted = true;
    return true;
}

void session::release_cmd_sn(bool counted) {
    if (counted) window_->finished();
}

void session::handle_pdu(const received_pdu& pdu) {
    const opcode op = pdu.header.op();
    // NOP-Out and Data-Out still pass, since commands at the port may yet finish. Data for a task
    // dropped by the logout is refused in on_data_out(), where its tag is no longer found.
    if (logout_itt_ && op != opcode::nop_out && op != opcode::data_out) {
        // RFC 7143 11.14: nothing new after a Logout.
        reject(pdu.header, reject_reason::waiting_for_logout);
        return;
    }
    switch (op) {
    case opcode::nop_out:
        return on_nop_out(pdu);
    case opcode::scsi_command:
        return on_scsi_command(pdu);
    case opcode::data_out:
        return on_data_out(pdu);
    case opcode::task_management_request:
        return on_task_management(pdu);
    case opcode::text_request:
        return on_text(pdu);
    case opcode::logout_request:
        return on_logout(pdu);
    case opcode::login_request:
        // Only one login per connection.
        return protocol_failure(pdu.header);
    case opcode::snack_request:
        // SNACK needs ErrorRecoveryLevel 1; ours is 0.
        return reject(pdu.header, reject_reason::snack_reject);
    default:
        return reject(pdu.header, reject_reason::command_not_supported);
    }
}

void session::on_nop_out(const received_pdu& pdu) {
    const std::uint32_t itt = pdu.header.get(common_fields::initiator_task_tag);
    // Checked before the CmdSN is taken, so a damaged ping leaves the window as it was.
    if (!pdu.data_digest_ok) return reject(pdu.header, reject_reason::data_digest_error);
    bool counted;
    if (!take_cmd_sn(pdu.header, counted)) return;
    // A ping is complete as soon as it is read, so its place is given back before the reply's
    // window is filled in.
    release_cmd_sn(counted);
    // ITT reserved: an answer to a NOP-In of ours, or a bare CmdSN update.
    if (itt == reserved_tag) return;
    pdu_header h(opcode::nop_in);
    h.set(common_fields::final, true);
    h.set(common_fields::lun, pdu.header.get(common_fields::lun));
    h.set(common_fields::initiator_task_tag, itt);
    h.set(nop_in_fields::target_transfer_tag, reserved_tag);
    fill_sequence_numbers(h, true);
    // The ping data comes back, within what the initiator accepts.
    auto echo = pdu.data.first(std::min<std::size_t>(pdu.data.size(),
                                                     login_.parameters.initiator_max_recv_data_segment_length));
    send(h, echo);
}

// ---------------------------------------------------------------- SCSI commands

void session::on_scsi_command(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = scsi_command_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const bool immediate = h.get(common_fields::immediate);

    // These refusals come before take_cmd_sn(), so a refused command uses up no number. The tag
    // check also protects tasks_, which is keyed by the initiator's tag and can hold one task per
    // tag.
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
        // The length counts the bytes after the fixed AHS header. It is checked against the bytes
        // received before the contents are touched; a zero length is refused, as there would be no
        // room for the byte that precedes the contents.
        const std::size_t length = load_be16(a + ahs_fields::length);
        const auto type = static_cast<ahs_type>(a[ahs_fields::type]);
        if (at + ahs_fields::header_length + length > pdu.ahs.size() || length < 1) {
            release_cmd_sn(counted);
            return reject(h, reject_reason::invalid_pdu_field);
        }
        // A length of 1 leaves the extension empty, and the CDB is then sized by its opcode as if
        // there were no such AHS.
        if (type == ahs_type::extended_cdb) {
            extended.assign(a + ahs_fields::extended_cdb, a + ahs_fields::header_length + length);
        } else if (type == ahs_type::bidirectional_read_length && length >= 5) {
            bidi_read_length = load_be32(a + ahs_fields::bidirectional_read_length);
        }
        // Each AHS is padded to a word boundary, so the step is the padded size and not the
        // announced one.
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

    // For a bidirectional command the header's expected length describes the write; the read
    // length exists only in its own AHS, so the command cannot be carried out without it.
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

    // Counted only after the last refusal above, so that each increment is matched by the
    // decrement in finish().
    if (immediate) ++immediate_in_flight_;
    // An answer set here means the command will not go to the port, though data already announced
    // is still received first. The write buffer is allocated only when there is no such answer, so
    // a length over the limit reserves no memory.
    if (disk_gone_) {
        t.own_answer = target_failure_answer(false);
    } else if (std::max(t.write_length, t.read_length) > services_.options.max_command_bytes) {
        t.own_answer = check_condition_answer(sense_invalid_field_in_cdb);
    } else if (t.writes) {
        t.data_out.resize(t.write_length);
    }

    if (t.writes) {
        t.unsolicited_length = immediate_length;
        // Without InitialR2T and with F clear, more unsolicited data follows. For a write of
        // 1048576 with a first burst of 65536 and 8192 immediate bytes, the unsolicited part is
        // 65536, it stays open, and the first R2T starts at 65536. With F set it ends at 8192, and
        // so the R2Ts start there.
        if (!p.initial_r2t && !h.get(common_fields::final)) {
            t.unsolicited_length = std::min(p.first_burst_length, t.write_length);
            t.unsolicited_open = immediate_length < t.unsolicited_length;
        }
        t.next_r2t_offset = t.unsolicited_length;
    }
    // From here on work with the stored task: t has been moved from.
    auto [it, inserted] = tasks_.emplace(itt, std::move(t));
    task& stored = it->second;
    if (stored.writes && immediate_length > 0) place_data(stored, 0, pdu.data, true);
    stored.unsolicited_received = immediate_length;
    // While unsolicited data is still due, on_data_out() takes over and issues the R2Ts once that
    // part ends.
    if (!stored.unsolicited_open) {
        if (stored.own_answer) stored.next_r2t_offset = stored.write_length;
        issue_r2ts(stored);
    }
    // May answer and erase the task at once, so stored must not be used after this call.
    maybe_start(stored);
}

// Callers have already checked that offset and length fit the transfer. A task with its own answer
// discards the bytes, since its buffer may never have been allocated and the port will not see
// them.
void session::place_data(task& t, std::uint32_t offset, std::span<const std::uint8_t> data, bool digest_ok) {
    if (!digest_ok) {
        // RFC 7143 7.8 (b): end the command with CHECK CONDITION once the
        // outstanding data has arrived, and ask for no more.
        if (!t.own_answer) t.own_answer = check_condition_answer(sense_protocol_service_crc_error);
        // Moving the R2T offset to the end stops further requests and also meets the condition on
        // it in maybe_start(), so the error goes out once the open bursts are done.
        t.next_r2t_offset = t.write_length;
        return;
    }
    if (t.own_answer) return;
    assert(std::size_t{offset} + data.size() <= t.data_out.size());
    std::copy(data.begin(), data.end(), t.data_out.begin() + offset);
}

// Asks for the rest of the write in bursts, up to MaxOutstandingR2T at a time; on_data_out() calls
// again as bursts complete. A write of 600000 with 65536 already unsolicited and bursts of 262144
// gives R2Ts at 65536 and 327680 for 262144 bytes each, then one at 589824 for 10176.
void session::issue_r2ts(task& t) {
    if (t.own_answer) t.next_r2t_offset = t.write_length;
    const session_parameters& p = login_.parameters;
    while (t.bursts.size() < p.max_outstanding_r2t && t.next_r2t_offset < t.write_length && !closing_) {
        r2t_burst b;
        b.ttt = new_transfer_tag();
        b.offset = t.next_r2t_offset;
        b.length = std::min(p.max_burst_length, t.write_length - t.next_r2t_offset);
        t.next_r2t_offset += b.length;
        transfer_tags_[b.ttt] = t.itt;
        t.bursts.push_back(b);

        pdu_header h(opcode::ready_to_transfer);
        h.set(common_fields::final, true);
        h.set(common_fields::lun, t.lun_field);
        h.set(common_fields::initiator_task_tag, t.itt);
        h.set(r2t_fields::target_transfer_tag, b.ttt);
        // An R2T carries no status, so it shows the next StatSN without consuming it.
        fill_sequence_numbers(h, false);
        // R2TSN and the DataSN of Data-In share this one counter per command, whose final value
        // send_answer() reports as ExpDataSN.
        h.set(r2t_fields::r2t_sn, t.input_sn++);
        h.set(r2t_fields::buffer_offset, b.offset);
        h.set(r2t_fields::desired_data_transfer_length, b.length);
        send(h);
    }
}

void session::on_data_out(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = data_out_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const std::uint32_t ttt = h.get(f::target_transfer_tag);
    const std::uint32_t offset = h.get(f::buffer_offset);
    const std::uint32_t data_sn = h.get(f::data_sn);
    const auto length = static_cast<std::uint32_t>(pdu.data.size());
    const bool final = h.get(common_fields::final);

    // A task can vanish while its data is on the way, for instance through an abort, so an unknown
    // tag is rejected without closing the connection. Once submitted, a task has all its data and
    // its buffer has been moved to the port.
    auto it = tasks_.find(itt);
    if (it == tasks_.end() || !it->second.writes || it->second.submitted)
        return reject(h, reject_reason::invalid_pdu_field);
    task& t = it->second;
    // The Reject is sent but processing goes on: the damaged bytes still count towards the burst,
    // otherwise it would never be complete and the task could not end.
    if (!pdu.data_digest_ok) reject(h, reject_reason::data_digest_error);

    if (ttt == reserved_tag) {
        // Unsolicited data: in order, inside the first burst.
        if (!t.unsolicited_open || offset != t.unsolicited_received ||
            std::uint64_t{offset} + length > t.unsolicited_length || data_sn != t.unsolicited_next_data_sn)
            return protocol_failure(h);
        place_data(t, offset, pdu.data, pdu.data_digest_ok);
        t.unsolicited_received += length;
        ++t.unsolicited_next_data_sn;
        // If F arrives after 20000 of a possible 65536 bytes, the unsolicited part shrinks to
        // 20000 and the first R2T asks for data from there.
        if (final || t.unsolicited_received == t.unsolicited_length) {
            // The initiator may end the first burst early.
            t.unsolicited_open = false;
            t.unsolicited_length = t.unsolicited_received;
            if (!t.own_answer) t.next_r2t_offset = t.unsolicited_length;
            issue_r2ts(t);
        }
    } else {
        // A tag other than the reserved one must belong to an open R2T of this very task; one
        // issued for another task is not found here.
        auto b = std::find_if(t.bursts.begin(), t.bursts.end(), [&](const r2t_burst& x) { return x.ttt == ttt; });
        if (b == t.bursts.end()) return reject(h, reject_reason::invalid_pdu_field);
        // DataPDUInOrder=Yes: each PDU continues where the last one ended.
        if (offset != b->offset + b->received || length > b->length - b->received || data_sn != b->next_data_sn)
            return protocol_failure(h);
        place_data(t, offset, pdu.data, pdu.data_digest_ok);
        b->received += length;
        ++b->next_data_sn;
        // The burst is complete by its byte count. Its tag is released before the erase, which
        // invalidates b, and the freed slot lets issue_r2ts() ask for the next part.
        if (b->received == b->length) {
            transfer_tags_.erase(b->ttt);
            t.bursts.erase(b);
            issue_r2ts(t);
        } else if (final) {
            return protocol_failure(h);  // the sequence ended short of what was asked
        }
    }
    maybe_start(t);
}

// Call this whenever a task may have received its last byte. It does nothing while unsolicited
// data is open, an R2T is unanswered or part of the write has not been requested. Otherwise the
// task is answered locally or submitted; a local answer erases it, so callers must not touch t
// afterwards.
void session::maybe_start(task& t) {
    if (closing_ || t.submitted) return;
    if (t.unsolicited_open || !t.bursts.empty() || t.next_r2t_offset < t.write_length) return;
    if (t.own_answer) {
        // Moved out first, because answer() erases the task that holds it.
        command_answer a = std::move(*t.own_answer);
        t.own_answer.reset();
        return answer(t, std::move(a));
    }
    submit(t);
}

// Hands the CDB and the write buffer over to the request; the task keeps its tags, flags and
// lengths for the completion. The backend tag is what a later ABORT_COMMAND uses to name this
// command.
void session::submit(task& t) {
    t.submitted = true;
    t.backend_tag = services_.next_command_tag.fetch_add(1);
    scsi_request r;
    r.disk = login_.disk;
    r.lun = t.lun;
    r.tag = t.backend_tag;
    r.queueing = t.queueing;
    r.cdb = std::move(t.cdb);
    r.data_out = std::move(t.data_out);
    r.data_in_length = t.read_length;
    r.sense_length = sense_room;
    // The session lives on while the port holds the command.
    services_.backend.submit(std::move(r), [self = shared_from_this(), itt = t.itt](scsi_result result) {
        self->post(command_done{itt, std::move(result)});
    });
}

void session::on_command_done(command_done& done) {
    auto it = tasks_.find(done.itt);
    if (it == tasks_.end() || !it->second.submitted) return;
    task& t = it->second;
    command_answer a = map_completion(std::move(done.result), t.read_length, t.reads);
    // This posts an event to the sessions on the disk, this one included, so the task is still
    // valid in the lines below.
    if (a.target_gone) services_.disk_gone(login_.disk);
    // The task is covered by a task-management request, and completion and abort result can arrive
    // in either order. If the abort is already confirmed, the task ends silently. If not, the
    // answer is kept until on_task_management_done() either drops it or sends it.
    if (t.held_by) {
        const std::uint32_t tmf = *t.held_by;
        if (t.abort_confirmed) {
            finish(t);  // aborted: no answer (RFC 7143 4.2.3.4)
        } else {
            t.held_answer = std::move(a);
        }
        check_task_management(tmf);
        return;
    }
    answer(t, std::move(a));
}

// Ends a task with an answer, whether it ran at the port or not. The answer is taken by value
// because the task it may have come from is erased before this returns.
void session::answer(task& t, command_answer a) {
    // The answer itself carries the window that the command's end opens.
    release_cmd_sn(t.counted);
    // Keeps finish() from releasing the same CmdSN a second time.
    t.counted = false;
    send_answer(t, a);
    finish(t);
}

// Removes a task without sending anything for it; answered, aborted and dropped tasks all leave
// through here. It gives back what the task still holds: transfer tags, its place in the window
// and its immediate slot. The reference is dead afterwards, and the last task to go may complete a
// pending logout.
void session::finish(task& t) {
    for (const auto& b : t.bursts) transfer_tags_.erase(b.ttt);
    release_cmd_sn(t.counted);
    if (t.immediate) --immediate_in_flight_;
    tasks_.erase(t.itt);
    maybe_finish_logout();
}

void session::send_answer(task& t, const command_answer& a) {
    const bool piggyback = a.status_in_data_in();
    const session_parameters& p = login_.parameters;
    const bool bidirectional = t.reads && t.writes;

    // Data-In: segments within the initiator's limit, sequences (F bit)
    // within MaxBurstLength, the status in the last one where allowed.
    const std::size_t total = a.data_in.size();
    std::size_t offset = 0;
    while (offset < total) {
        // The end of the burst that offset lies in. With bursts of 16384, segments of 8192 and
        // 20000 bytes in total, the PDUs cover 0 to 8192, 8192 to 16384 with F set, and 16384 to
        // 20000 with F set and, where allowed, the status.
        const std::size_t burst_end = std::min(total, (offset / p.max_burst_length + 1) * std::size_t{p.max_burst_length});
        const std::size_t length = std::min<std::size_t>(p.initiator_max_recv_data_segment_length, burst_end - offset);
        const bool last = offset + length == total;
        pdu_header h(opcode::data_in);
        h.set(common_fields::final, offset + length == burst_end);
        h.set(common_fields::lun, t.lun_field);
        h.set(common_fields::initiator_task_tag, t.itt);
        h.set(data_in_fields::target_transfer_tag, reserved_tag);
        if (last && piggyback) {
            h.set(data_in_fields::status_present, true);
            h.set(data_in_fields::status, a.status);
            h.set(data_in_fields::overflow, a.overflow);
            h.set(data_in_fields::underflow, a.underflow);
            h.set(data_in_fields::residual_count, a.residual);
            // The status travels in this PDU, so it consumes the StatSN that a separate SCSI
            // Response would have used.
            fill_sequence_numbers(h, true);
        } else {
            fill_sequence_numbers(h, false);
            h.set(data_in_fields::stat_sn, 0);  // reserved without the S bit
        }
        h.set(data_in_fields::data_sn, t.input_sn++);
        h.set(data_in_fields::buffer_offset, static_cast<std::uint32_t>(offset));
        // After a failed send the rest is abandoned; the caller still finishes the task.
        if (!send(h, std::span(a.data_in).subspan(offset, length))) return;
        offset += length;
    }
    // With the status already in the last Data-In, a SCSI Response would report the command twice.
    if (piggyback) return;

    pdu_header h(opcode::scsi_response);
    namespace f = scsi_response_fields;
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, t.itt);
    h.set(f::response, static_cast<std::uint8_t>(a.response));
    h.set(f::status, a.status);
    // on_command_done() maps the result against the read length, so for a bidirectional command
    // the residual belongs in the read fields.
    if (bidirectional) {
        h.set(f::bidi_read_overflow, a.overflow);
        h.set(f::bidi_read_underflow, a.underflow);
        h.set(f::bidi_read_residual_count, a.residual);
    } else if (a.response == scsi_service_response::command_completed_at_target) {
        h.set(f::overflow, a.overflow);
        h.set(f::underflow, a.underflow);
        h.set(f::residual_count, a.residual);
    }
    fill_sequence_numbers(h, true);
    // The number of R2T and Data-In PDUs sent for this command, from which the initiator can tell
    // whether one is missing.
    h.set(f::exp_data_sn, t.input_sn);
    if (a.sense.empty()) {
        send(h);
        return;
    }
    std::uint8_t prefix[sense_length_prefix];
    // Sense data of 18 bytes gets the prefix 00 12, for a data segment of 20 bytes.
    store_be16(prefix, static_cast<std::uint16_t>(a.sense.size()));
    send(h, a.sense, prefix);
}

// ---------------------------------------------------------------- task management

void session::send_task_response(std::uint32_t itt, task_response response, bool counted) {
    // Released before the header is filled, so that the response already advertises the reopened
    // window.
    release_cmd_sn(counted);
    pdu_header h(opcode::task_management_response);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, itt);
    h.set(task_response_fields::response, static_cast<std::uint8_t>(response));
    fill_sequence_numbers(h, true);
    send(h);
}

void session::on_task_management(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = task_request_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    if (login_.type == session_type::discovery) return reject(h, reject_reason::protocol_error);
    if (task_management_.count(itt)) return reject(h, reject_reason::task_in_progress);
    const std::uint32_t cmd_sn = h.get(f::cmd_sn);
    bool counted;
    if (!take_cmd_sn(h, counted)) return;

    const auto function = static_cast<task_function>(h.get(f::function));
    const std::uint64_t lun_field = h.get(common_fields::lun);
    const std::uint16_t lun = decode_lun(lun_field);

    // The tasks a function covers: those still gathering data are simply
    // dropped; those at the port are held until the port has answered.
    std::vector<std::uint32_t> at_port;
    // Sorts the matching tasks into two lists and ends those not yet submitted. Tasks held by an
    // earlier request are left to that request. The tags are collected first because finish()
    // erases from the map being walked.
    auto cover = [&](auto&& matches) {
        std::vector<std::uint32_t> gathering;
        for (auto& [task_itt, t] : tasks_) {
            if (!matches(t) || t.held_by) continue;
            (t.submitted ? at_port : gathering).push_back(task_itt);
        }
        for (auto task_itt : gathering) finish(tasks_.at(task_itt));
    };

    switch (function) {
    case task_function::abort_task: {
        const std::uint32_t referenced = h.get(f::referenced_task_tag);
        auto it = tasks_.find(referenced);
        if (it == tasks_.end()) {
            // RFC 7143 11.5.1: a command not received yet, numbered inside
            // the window and before this request, counts as received and
            // aborted; otherwise the task does not exist.
            const std::uint32_t ref = h.get(f::ref_cmd_sn);
            // With 10 expected, 20 the maximum and this request numbered 15, a RefCmdSN of 12
            // counts as not yet received, while 9 or 16 does not. serial_less() keeps the
            // comparison right when the numbers wrap.
            const bool not_yet_received = !serial_less(ref, window_->expected()) &&
                                          !serial_less(window_->maximum(), ref) && serial_less(ref, cmd_sn);
            // Marking the number as received makes the command a duplicate if it still arrives,
            // and it is then ignored. No task will ever exist to release the number, so that is
            // done here.
            if (not_yet_received && window_->receive(ref) == command_window::verdict::accept) window_->finished();
            return send_task_response(itt, not_yet_received ? task_response::function_complete
                                                            : task_response::task_does_not_exist,
                                      counted);
        }
        // A task already waiting on another request keeps that one as its holder, since held_by
        // has room for one only.
        if (it->second.held_by) return send_task_response(itt, task_response::function_rejected, counted);
        cover([&](const task& t) { return t.itt == referenced; });
        // The task was still gathering data and cover() has ended it, so there is nothing to ask
        // of the port.
        if (at_port.empty()) return send_task_response(itt, task_response::function_complete, counted);
        return start_task_management(itt, counted, at_port, static_cast<std::uint8_t>(srb_function::abort_command),
                                     login_.disk, lun);
    }
    case task_function::abort_task_set:
        // Storport has no function for a task set: each task of this
        // session on the LUN is aborted by its own ABORT_COMMAND.
        cover([&](const task& t) { return t.lun == lun; });
        if (at_port.empty()) return send_task_response(itt, task_response::function_complete, counted);
        return start_task_management(itt, counted, at_port, static_cast<std::uint8_t>(srb_function::abort_command),
                                     login_.disk, lun);
    case task_function::logical_unit_reset:
        cover([&](const task& t) { return t.lun == lun; });
        // Unlike an abort, a reset goes to the port even when it covers no task, because it acts
        // on the unit itself.
        return start_task_management(itt, counted, at_port,
                                     static_cast<std::uint8_t>(srb_function::reset_logical_unit), login_.disk, lun);
    case task_function::target_warm_reset:
        // Covers the tasks of this session on every LUN.
        cover([](const task&) { return true; });
        return start_task_management(itt, counted, at_port, static_cast<std::uint8_t>(srb_function::reset_device),
                                     login_.disk, lun);
    case task_function::task_reassign:
        return send_task_response(itt, task_response::task_allegiance_reassignment_not_supported, counted);
    default:
        // CLEAR ACA, CLEAR TASK SET, TARGET COLD RESET: the port has no
        // request-block function for them.
        return send_task_response(itt, task_response::function_not_supported, counted);
    }
}

// The caller must pass at least one task for an abort: with none, no answer would be awaited and
// none would arrive to trigger the response. Resets may come with an empty list.
void session::start_task_management(std::uint32_t tmf_itt, bool counted, std::vector<std::uint32_t> affected,
                                    std::uint8_t function, disk_address disk, std::uint16_t lun) {
    pending_task_management& m = task_management_[tmf_itt];
    m.itt = tmf_itt;
    m.counted = counted;
    // Tasks are marked before the port is asked, so completions from now on are held back instead
    // of answered.
    for (auto task_itt : affected) tasks_.at(task_itt).held_by = tmf_itt;

    auto self = shared_from_this();
    if (function == static_cast<std::uint8_t>(srb_function::abort_command)) {
        // One answer is expected per task, each naming its task, so that one failed abort frees
        // only the task concerned.
        m.answers_awaited = static_cast<unsigned>(affected.size());
        for (auto task_itt : affected) {
            task_management_request r{disk, lun, function, tasks_.at(task_itt).backend_tag};
            services_.backend.manage_task(r, [self, tmf_itt, task_itt](std::uint8_t status) {
                self->post(task_management_done{tmf_itt, task_itt, status});
            });
        }
    } else {
        // A reset has a single answer without a task tag; on_task_management_done() applies it to
        // all tasks this request holds.
        m.answers_awaited = 1;
        task_management_request r{disk, lun, function, 0};
        services_.backend.manage_task(r, [self, tmf_itt](std::uint8_t status) {
            self->post(task_management_done{tmf_itt, std::nullopt, status});
        });
    }
}

void session::on_task_management_done(const task_management_done& done) {
    auto m = task_management_.find(done.tmf_itt);
    if (m == task_management_.end()) return;
    const bool success = (done.srb_status & srb_status_mask) == static_cast<std::uint8_t>(srb_status::success);
    // The first failure decides the response; later ones only count down the answers still
    // awaited.
    if (!success && !m->second.failure) m->second.failure = done.srb_status;
    --m->second.answers_awaited;

    // Collected first, because finish() and answer() below erase tasks.
    std::vector<std::uint32_t> mine;
    for (auto& [task_itt, t] : tasks_)
        if (t.held_by == done.tmf_itt && (!done.task_itt || *done.task_itt == task_itt)) mine.push_back(task_itt);
    for (auto task_itt : mine) {
        task& t = tasks_.at(task_itt);
        if (success) {
            // Without a held answer the task stays until its completion arrives, and
            // on_command_done() then ends it silently.
            t.abort_confirmed = true;
            if (t.held_answer) finish(t);  // completed meanwhile: the answer is dropped
        } else {
            // Not aborted: the command runs on and is answered as usual.
            t.held_by.reset();
            if (t.held_answer) {
                command_answer a = std::move(*t.held_answer);
                answer(t, std::move(a));
            }
        }
    }
    check_task_management(done.tmf_itt);
}

// Called after each port answer and each completion of a held task, whichever comes last. It
// responds only when no answer is awaited and no task is still held by this request.
void session::check_task_management(std::uint32_t tmf_itt) {
    auto m = task_management_.find(tmf_itt);
    if (m == task_management_.end() || m->second.answers_awaited > 0) return;
    // The response follows the end of every task it covers (RFC 7143 4.2.3.4).
    for (const auto& [task_itt, t] : tasks_)
        if (t.held_by == tmf_itt) return;
    // Copied out because erasing the entry invalidates m, and the entry has to be gone before the
    // initiator can reuse the tag.
    const pending_task_management done = m->second;
    task_management_.erase(m);
    send_task_response(done.itt, done.failure ? task_response_for(*done.failure) : task_response::function_complete,
                       done.counted);
}

// ---------------------------------------------------------------- disk departure

void session::on_departed() {
    // Several sessions may report the same departure; a repeated event must not push the deadline
    // back.
    if (disk_gone_) return;
    disk_gone_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + services_.options.drain_timeout;
    // Commands still gathering data end now; those at the port end as the
    // port completes them (with NO_DEVICE); the connection closes after.
    std::vector<std::uint32_t> gathering;
    // The tags are gathered before the answers go out, since answer() erases from tasks_. Tasks at
    // the port are left for on_command_done(), and run_full_feature() ends once none remain or the
    // deadline passes.
    for (auto& [itt, t] : tasks_)
        if (!t.submitted) gathering.push_back(itt);
    for (auto itt : gathering) answer(tasks_.at(itt), target_failure_answer(true));
}

// ---------------------------------------------------------------- text

void session::on_text(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const std::uint32_t ttt = h.get(text_request_fields::target_transfer_tag);
    if (!pdu.data_digest_ok) return reject(h, reject_reason::data_digest_error);
    bool counted;
    if (!take_cmd_sn(h, counted)) return;
    // A text request is dealt with within this call, so its place in the window is free before the
    // reply is built.
    release_cmd_sn(counted);

    // text_ttt_ serves both directions. If request text is stored, the tag continues the request;
    // if not, it asks for the next part of the stored answer.
    const bool continues_request = ttt != reserved_tag && ttt == text_ttt_ && !text_request_.empty();
    if (ttt != reserved_tag && !continues_request) {
        // The initiator asks for the next part of a long answer.
        if (ttt != text_ttt_ || text_response_sent_ >= text_response_.size())
            return reject(h, reject_reason::invalid_pdu_field);
        return send_text_part(itt, h.get(common_fields::lun));
    }
    // A new request (reserved TTT) starts over; a continued one goes on.
    if (!continues_request) text_request_.clear();
    // An unfinished earlier answer is discarded here, and its tag stops being valid.
    text_response_.clear();
    text_response_sent_ = 0;
    text_ttt_ = reserved_tag;

    // Checked before appending, so the joined request stays within 65536 bytes however many PDUs
    // it is spread over.
    if (text_request_.size() + pdu.data.size() > max_text_request) {
        text_request_.clear();
        return protocol_failure(h);
    }
    text_request_.insert(text_request_.end(), pdu.data.begin(), pdu.data.end());
    if (h.get(text_request_fields::continue_)) {
        // More request text follows: an empty answer asks for it.
        text_ttt_ = new_transfer_tag();
        text_response_sent_ = 0;
        pdu_header r(opcode::text_response);
        r.set(common_fields::initiator_task_tag, itt);
        r.set(text_response_fields::target_transfer_tag, text_ttt_);
        fill_sequence_numbers(r, true);
        send(r);
        return;
    }
    // Parsed only once joined, because a key or value may be split across PDUs.
    auto pairs = parse_text(text_request_);
    text_request_.clear();
    if (!pairs) return reject(h, reject_reason::protocol_error);

    text_pairs answers;
    for (const auto& [key, value] : *pairs) {
        if (key == "SendTargets") {
            std::vector<disk_address> listed;
            if (value == "All") {
                // All targets in a discovery session only (RFC 7143 appendix C).
                if (login_.type != session_type::discovery) {
                    answers.emplace_back(key, answer_reject);
                    continue;
                }
                listed = services_.registry.present();
            } else if (value.empty()) {
                // An empty value means the target of this session; a discovery session has none,
                // so its list stays empty. A name the registry does not find also adds nothing.
                if (login_.type == session_type::normal) listed.push_back(login_.disk);
            } else if (auto disk = services_.registry.find(value)) {
                listed.push_back(*disk);
            }
            const std::string address = target_address() + "," + std::to_string(1);
            for (auto disk : listed) {
                answers.emplace_back("TargetName", services_.registry.name_of(disk));
                answers.emplace_back("TargetAddress", address);
            }
            continue;
        }
        auto a = negotiator_->answer(key, value, login_.type, negotiation_phase::full_feature);
        if (a) answers.emplace_back(key, std::move(*a));
    }
    // A new declaration of the initiator's segment length holds from now on.
    login_.parameters.initiator_max_recv_data_segment_length =
        negotiator_->parameters().initiator_max_recv_data_segment_length;
    text_response_ = serialize_text(answers);
    send_text_part(itt, h.get(common_fields::lun));
}

// Sends the next part of text_response_. With 20000 bytes and a limit of 8192, the parts are 8192,
// 8192 and 3616, the later two when the initiator returns the tag. An empty answer still produces
// one final PDU.
void session::send_text_part(std::uint32_t itt, std::uint64_t lun_field) {
    const std::size_t limit = login_.parameters.initiator_max_recv_data_segment_length;
    const std::size_t length = std::min(limit, text_response_.size() - text_response_sent_);
    const bool last = text_response_sent_ + length == text_response_.size();
    pdu_header r(opcode::text_response);
    r.set(common_fields::final, last);
    r.set(text_response_fields::continue_, !last);
    r.set(common_fields::lun, lun_field);
    r.set(common_fields::initiator_task_tag, itt);
    // Each part gets a fresh tag, so a request repeating an older one is refused in on_text().
    if (!last) text_ttt_ = new_transfer_tag();
    r.set(text_response_fields::target_transfer_tag, last ? reserved_tag : text_ttt_);
    fill_sequence_numbers(r, true);
    auto part = std::span(text_response_).subspan(text_response_sent_, length);
    text_response_sent_ += length;
    send(r, part);
    // Cleared only after the send, because part points into this string.
    if (last) {
        text_response_.clear();
        text_response_sent_ = 0;
        text_ttt_ = reserved_tag;
    }
}

// ---------------------------------------------------------------- logout

void session::on_logout(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    bool counted;
    if (!take_cmd_sn(h, counted)) return;
    const auto reason = static_cast<logout_reason>(h.get(logout_request_fields::reason));
    // For refusals only: the answer goes out at once, logout_itt_ stays unset and the session
    // carries on.
    auto respond_now = [&](logout_response response) {
        release_cmd_sn(counted);
        pdu_header r(opcode::logout_response);
        r.set(common_fields::final, true);
        r.set(common_fields::initiator_task_tag, itt);
        r.set(logout_response_fields::response, static_cast<std::uint8_t>(response));
        fill_sequence_numbers(r, true);
        send(r);
    };
    if (reason == logout_reason::remove_connection_for_recovery)
        return respond_now(logout_response::recovery_not_supported);
    // The CID matters only when a single connection is to be closed; closing the session ignores
    // it.
    if (reason == logout_reason::close_connection && h.get(logout_request_fields::cid) != login_.cid)
        return respond_now(logout_response::cid_not_found);

    // Closing the only connection closes the session. Commands still
    // gathering data will get none; those at the port are answered first.
    logout_itt_ = itt;
    // The CmdSN stays taken while tasks finish and is released in maybe_finish_logout().
    logout_counted_ = counted;
    logout_deadline_ = std::chrono::steady_clock::now() + services_.options.drain_timeout;
    std::vector<std::uint32_t> gathering;
    for (auto& [task_itt, t] : tasks_)
        if (!t.submitted) gathering.push_back(task_itt);
    // When the last task goes, finish() itself sends the logout response. The call below covers
    // the case of no tasks at all and otherwise finds nothing left to do or tasks still at the
    // port.
    for (auto task_itt : gathering) finish(tasks_.at(task_itt));
    maybe_finish_logout();
}

// Sends the logout response once the task table is empty, or regardless of it when waited_enough
// is set. finish() calls this for each task that ends, so it must be cheap and harmless without a
// pending logout.
void session::maybe_finish_logout(bool waited_enough) {
    // Commands the port has not finished by the deadline are left to it.
    if (!logout_itt_ || (!tasks_.empty() && !waited_enough)) return;
    release_cmd_sn(logout_counted_);
    pdu_header r(opcode::logout_response);
    r.set(common_fields::final, true);
    r.set(common_fields::initiator_task_tag, *logout_itt_);
    r.set(logout_response_fields::response, static_cast<std::uint8_t>(logout_response::closed));
    r.set(logout_response_fields::time2wait, static_cast<std::uint16_t>(login_.parameters.default_time2wait));
    r.set(logout_response_fields::time2retain, 0);
    fill_sequence_numbers(r, true);
    // Reset so that a further call cannot send a second response.
    logout_itt_.reset();
    send(r);
    close_connection();
}

}  // namespace ostrel::iscsi
