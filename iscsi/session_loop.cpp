// The session's worker: the queue that brings completions from other threads,
// the login phase, and the full feature loop that reads PDUs and hands each
// to the dispatcher.
#include "iscsi/session.h"
#include "iscsi/session_events.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

namespace ostrel::iscsi {
namespace {

// PDUs taken from the socket before completions get their turn again.
constexpr int pdus_per_turn = 32;
// How long the worker looks for work before it sleeps: about what a wake-up
// of a sleeping thread costs here, so that a completion or a PDU arriving
// while work flows finds the worker awake.
constexpr auto spin_window = std::chrono::microseconds(50);
// How long the worker, back from a wait, tries for the state before it
// sleeps on the lock: a completing thread holds it for one answer.
constexpr auto relock_window = std::chrono::microseconds(50);
// How often a session whose commands wait for room in a budget looks again.
constexpr auto room_retry_period = std::chrono::milliseconds(5);

// A login that would reach full feature phase when every session is taken
// fails instead (RFC 7143 11.13.5: target error, out of resources).
void refuse_for_want_of_sessions(login_negotiation::reply& r) {
    namespace rsp = login_response_fields;
    r.header.set(rsp::transit, false);
    r.header.set(rsp::next_stage, 0);
    r.header.set(rsp::tsih, 0);
    r.header.set(rsp::status, static_cast<std::uint16_t>(login_status::out_of_resources));
    r.data.clear();
}

int usable_cpus() {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::uint16_t target_services::allocate_tsih() {
    // TSIH 0 means "new session" on the wire: never hand it out.
    std::uint16_t t;
    do t = next_tsih.fetch_add(1);
    while (t == 0);
    return t;
}

void target_services::disk_gone(disk_address disk) {
    for (auto& s : registry.sessions_of(disk)) s->disk_departed();
}

session::session(net::unique_fd fd, target_services& services, connection_slot login_slot,
                 std::chrono::steady_clock::time_point accepted)
    : accepted_(accepted),
      fd_(std::move(fd)),
      services_(services),
      login_slot_(std::move(login_slot)),
      reader_(fd_.get()),
      // Looking without sleeping helps only when the side that brings the
      // work can run at the same time; waking the worker early, only when
      // its look does not take the CPU of the initiator or of the port.
      may_spin_(usable_cpus() > 1),
      may_wake_early_(usable_cpus() > 2),
      on_hop_(services.options.on_hop),
      session_writes_(services.options.session_write_budget),
      session_reads_(services.options.session_read_budget),
      writer_(fd_.get()) {
    writer_.set_send_timeout(services.options.send_timeout);
}

// ---------------------------------------------------------------- events

void session::post(event e) {
    {
        std::lock_guard lock(events_mutex_);
        if (!accepting_events_) return;
        events_.push_back(std::move(e));
        events_waiting_.store(true);
    }
    // A worker that is awake finds the queue itself; one that sleeps is woken
    // once, by whichever poster sees it asleep first.
    if (worker_sleeping_.exchange(false)) wake_.signal();
}

void session::nudge_worker() {
    events_waiting_.store(true);
    if (worker_sleeping_.exchange(false)) wake_.signal();
}

void session::complete(std::uint32_t itt, scsi_result result) {
    try {
        complete_here_or_post(itt, std::move(result));
    } catch (const std::bad_alloc&) {
        // No memory to answer or to queue the completion on the port's
        // thread: this connection ends (its worker sees the socket shut),
        // the port and the other sessions go on.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
}

void session::complete_here_or_post(std::uint32_t itt, scsi_result result) {
    mark(session_hop::completed);
    // Answered here only when the worker sleeps (an awake worker answers
    // soon, together with whatever else completed) and nothing is queued
    // before this completion; never on the worker's own thread (a command
    // the port ends inside submit), which holds the state already.
    if (worker_sleeping_.load() && !events_waiting_.load() && std::this_thread::get_id() != worker_id_.load() &&
        state_mutex_.try_lock()) {
        std::unique_lock state(state_mutex_, std::adopt_lock);
        if (answers_here_ && !closing_) {
            command_done done{itt, std::move(result)};
            answering_elsewhere_ = true;
            on_command_done(done);
            answering_elsewhere_ = false;
            // Without waiting for room: this thread may be the port's, with
            // its locks held. What does not fit is the worker's to send.
            if (writer_.queued_bytes() > 0) {
                const auto flushed = writer_.flush(false);
                if (flushed == pdu_writer::flush_result::failed) close_connection();
                if (flushed == pdu_writer::flush_result::sent) mark(session_hop::answer_sent);
            }
            // The worker must see a state its wait did not foresee: a
            // connection closing, answers left to send, a Logout or a
            // departure that waited for this command, commands waiting for
            // the room it gave back. Otherwise it is woken only to be awake
            // for the initiator's next command.
            const bool worker_needed = closing_ || writer_.queued_bytes() > 0 || logout_itt_.has_value() ||
                                       disk_gone_ || waiting_for_room();
            state.unlock();
            if (worker_needed || may_wake_early_) nudge_worker();
            return;
        }
    }
    post(command_done{itt, std::move(result)});
}

void session::disk_departed() {
    post(departed{});
}
void session::shut_down() {
    post(shutdown_request{});
    // Whatever the worker waits for, on the socket or for its peer to read,
    // ends now. The descriptor itself stays the session's until it goes.
    ::shutdown(fd_.get(), SHUT_RDWR);
}

bool session::wait_for_work(int timeout_ms) {
    // Nothing queued waits with the worker.
    flush_output();
    const bool look_first = timeout_ms != 0 && full_feature_ && may_spin_;
    // Completing threads may take the state until the worker has it back.
    state_mutex_.unlock();
    const wait_outcome outcome = wait_unlocked(timeout_ms, look_first);
    lock_state_after_wait();
    if (outcome == wait_outcome::failed) close_connection();
    return outcome == wait_outcome::work;
}

session::wait_outcome session::wait_unlocked(int timeout_ms, bool look_first) {
    if (look_first) {
        const auto look_until = std::chrono::steady_clock::now() + spin_window;
        // The queue is memory; the socket costs a system call a look, so it
        // is looked at every few rounds.
        for (unsigned round = 0;; ++round) {
            if (events_waiting_.load()) return wait_outcome::work;
            if ((round & 7) == 0) {
                if (readable_now(fd_.get())) return wait_outcome::work;
                if (std::chrono::steady_clock::now() >= look_until) break;
            }
        }
    }
    // Asleep from here: a poster that sees this signals the wake-up. The
    // queue is looked at again after saying so, since a post that came just
    // before saw the worker awake and signalled nothing.
    worker_sleeping_.store(true);
    if (events_waiting_.load()) {
        worker_sleeping_.store(false);
        return wait_outcome::work;
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    worker_sleeping_.store(false);
    if (n > 0) mark(session_hop::worker_woken);
    if (n < 0 && errno != EINTR) return wait_outcome::failed;
    if (fds[1].revents & POLLIN) wake_.drain();
    return n > 0 ? wait_outcome::work : wait_outcome::nothing;
}

void session::lock_state_after_wait() {
    // A completing thread holds the state for one answer: waiting for it on
    // the lock itself would cost a wake-up.
    if (may_spin_) {
        const auto until = std::chrono::steady_clock::now() + relock_window;
        for (unsigned round = 0;; ++round) {
            if (state_mutex_.try_lock()) return;
            if ((round & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
        }
    }
    state_mutex_.lock();
}

void session::drain_events() {
    std::vector<event> batch;
    {
        std::lock_guard lock(events_mutex_);
        batch.swap(events_);
        events_waiting_.store(false);
    }
    for (auto& e : batch) {
        if (auto* d = std::get_if<command_done>(&e)) {
            on_command_done(*d);
        } else if (auto* t = std::get_if<task_management_done>(&e)) {
            on_task_management_done(*t);
        } else if (std::holds_alternative<departed>(e)) {
            on_departed();
        } else {
            close_connection();
        }
    }
}

// ---------------------------------------------------------------- lifecycle

void session::run() {
    worker_id_.store(std::this_thread::get_id());
    // Held from here on but while the worker waits.
    std::lock_guard state(state_mutex_);
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // However the worker leaves, an exception too, its place among the
    // connections and the budget of writes that will never go on are given
    // back now, not when the last reference to the session goes.
    struct leaving {
        session& s;
        ~leaving() {
            s.login_slot_.release();
            s.session_slot_.release();
            for (auto& [itt, t] : s.tasks_)
                if (!t.submitted) t.reservation.release();
            if (s.sharing_budgets_) {
                s.services_.total_writes->leave();
                s.services_.total_reads->leave();
            }
        }
    } give_back{*this};

    try {
        const bool logged_in = run_login();
        login_slot_.release();
        if (logged_in) run_full_feature();
    } catch (const std::bad_alloc&) {
        // No memory for this connection's next step: it ends, the others go on.
    }

    ::shutdown(fd_.get(), SHUT_RDWR);
    if (attached_) services_.registry.detach(login_.disk, this);
    std::lock_guard lock(events_mutex_);
    accepting_events_ = false;
    events_.clear();
}

bool session::run_login() {
    const target_options& options = services_.options;
    // Made when the first PDU has come: a connection that sends none costs
    // no look at who its peer is.
    std::optional<login_negotiation> negotiation;
    auto begin = [&] {
        login_environment env;
        env.offer = options.offer;
        env.chap = options.chap;
        env.peer_trusted = options.trusts_peer ? options.trusts_peer(fd_.get()) : !options.chap;
        // An untrusted peer's login may stall in CHAP: it gives way when a
        // new connection needs its place and none is waiting for a first PDU.
        if (*env.peer_trusted) login_slot_.peer_trusted();
        env.queue_depth = options.queue_depth;
        env.find_target = [this](const std::string& name) { return services_.registry.find(name); };
        env.allocate_tsih = [this] { return services_.allocate_tsih(); };
        env.report = login_reporter(options, fd_.get());
        negotiation.emplace(std::move(env));
    };

    reader_.set_max_data_segment_length(login_segment_length);
    // From the accept: the time a connection waited for its first PDU counts.
    const auto deadline = accepted_ + options.login_timeout;
    const auto first_pdu_deadline = accepted_ + std::min(options.first_pdu_timeout, options.login_timeout);
    while (!closing_) {
        received_pdu pdu;
        auto status = reader_.next(pdu);
        if (status == receive_status::would_block) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>((negotiation ? deadline : first_pdu_deadline) -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_for_work(static_cast<int>(left.count()));
            drain_events();
            continue;
        }
        if (status != receive_status::pdu) return false;
        // Anything but a Login Request before full feature phase ends the
        // connection (RFC 7143 6.3).
        if (pdu.header.op() != opcode::login_request) return false;
        if (!negotiation) {
            login_slot_.first_pdu_received();
            begin();
        }
        login_negotiation& login = *negotiation;
        auto reply = login.handle(pdu.header, pdu.data);
        const bool reached = login.current() == login_negotiation::state::full_feature;
        if (reached) {
            session_slot_ = services_.limits.begin_session();
            if (!session_slot_.held()) refuse_for_want_of_sessions(reply);
        }
        if (!writer_.send(reply.header, reply.data)) return false;
        if (login.current() == login_negotiation::state::failed) return false;
        if (reached) {
            if (!session_slot_.held()) return false;
            login_ = login.outcome();
            return true;
        }
    }
    return false;
}

void session::apply_negotiated_parameters() {
    const session_parameters& p = login_.parameters;
    stat_sn_ = login_.next_stat_sn;
    window_.emplace(login_.first_cmd_sn, services_.options.queue_depth);
    negotiator_.emplace(services_.options.offer, p);
    reader_.set_digests(p.header_digest, p.data_digest);
    writer_.set_digests(p.header_digest, p.data_digest);
    reader_.set_max_data_segment_length(p.target_max_recv_data_segment_length);
    full_feature_ = true;
    services_.total_writes->join();
    services_.total_reads->join();
    sharing_budgets_ = true;
}

bool session::attach_to_disk() {
    if (login_.type != session_type::normal) return true;
    std::string isid(login_.isid.begin(), login_.isid.end());
    std::shared_ptr<session> replaced;
    if (!services_.registry.attach(login_.disk, {login_.initiator_name, isid}, shared_from_this(), replaced))
        return false;  // the disk went away during login
    attached_ = true;
    // Session reinstatement: the old session of this initiator and ISID ends.
    if (replaced) replaced->shut_down();
    return true;
}

std::optional<int> session::serve_deadlines(std::chrono::steady_clock::time_point now) {
    // Waiting is bounded for write data that does not come, for a peer
    // that stays silent, and for the port to finish commands after the
    // disk went away and after a Logout.
    int timeout = -1;
    auto wake_by = [&](std::chrono::steady_clock::time_point t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        const int ms = static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (waiting_for_room()) {
        serve_waiting();
        // Room comes back from other sessions too, unannounced.
        if (waiting_for_room()) wake_by(now + room_retry_period);
    }
    if (now >= next_data_check_) end_overdue_writes(now);
    if (next_data_check_ != std::chrono::steady_clock::time_point::max()) wake_by(next_data_check_);
    if (auto check = check_liveness(now)) wake_by(*check);
    if (closing_) return std::nullopt;
    if (disk_gone_) {
        if (now >= drain_deadline_) return std::nullopt;
        wake_by(drain_deadline_);
    }
    if (logout_itt_) {
        if (now >= logout_deadline_) {
            maybe_finish_logout(true);
            return std::nullopt;
        }
        wake_by(logout_deadline_);
    }
    return timeout;
}

bool session::read_pdus() {
    bool more_buffered = false;
    bool heard = false;
    for (int i = 0; i < pdus_per_turn && !closing_; ++i) {
        received_pdu pdu;
        auto status = reader_.next(pdu);
        if (status == receive_status::would_block) break;
        more_buffered = i + 1 == pdus_per_turn;
        if (status == receive_status::pdu) {
            heard = true;
            handle_pdu(pdu);
            continue;
        }
        // A data segment longer than we declared: say why, then close,
        // since its bytes cannot be trusted to frame the next PDU.
        if (status == receive_status::oversized) protocol_failure(pdu.header);
        close_connection();
    }
    if (heard) last_heard_ = std::chrono::steady_clock::now();
    return more_buffered;
}

void session::run_full_feature() {
    apply_negotiated_parameters();
    if (!attach_to_disk()) return;

    // The login's last read may have taken PDUs sent right after it: the
    // first turn looks at them before it sleeps.
    bool more_buffered = true;
    answers_here_ = true;
    last_heard_ = std::chrono::steady_clock::now();
    while (!closing_) {
        const auto timeout = serve_deadlines(std::chrono::steady_clock::now());
        if (!timeout) break;
        wait_for_work(more_buffered ? 0 : *timeout);  // PDUs already read wait in the buffer
        drain_events();
        // Completions that came together are answered together, before the
        // new PDUs of this turn go to the port.
        flush_output();
        more_buffered = read_pdus();
        if (disk_gone_ && tasks_.empty()) break;
    }
    // The last answers (a Logout Response, a Reject before the close).
    answers_here_ = false;
    flush_output();
}

// ---------------------------------------------------------------- disk departure

void session::on_departed() {
    if (disk_gone_) return;
    disk_gone_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + services_.options.drain_timeout;
    // Commands still gathering data end now; those at the port end as the
    // port completes them (with NO_DEVICE); the connection closes after.
    std::vector<std::uint32_t> gathering;
    for (auto& [itt, t] : tasks_)
        if (!t.submitted) gathering.push_back(itt);
    for (auto itt : gathering) answer(tasks_.at(itt), target_failure_answer(true));
}

}  // namespace ostrel::iscsi
