// One iSCSI connection and its session (MaxConnections is 1): the login
// phase, then full feature phase, on the session's own worker thread.
// Completions from the port arrive on other threads and are handed to the
// worker through a queue. The session state is guarded by one lock that the
// worker holds except while it waits: a completing thread that finds the
// worker asleep takes it and answers its command itself, which spares the
// answer a wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "iscsi/command_window.h"
#include "iscsi/completion_mapping.h"
#include "iscsi/connection_limits.h"
#include "iscsi/iscsi_backend.h"
#include "iscsi/login.h"
#include "iscsi/pdu_io.h"
#include "iscsi/target_options.h"
#include "iscsi/target_registry.h"
#include "iscsi/write_budget.h"
#include "net/unique_fd.h"
#include "net/wake_event.h"

namespace ostrel::iscsi {

// What every session of one front end shares.
struct target_services {
    target_services(iscsi_backend& b, target_options o)
        : backend(b), options(std::move(o)), registry(options.base_name) {}

    iscsi_backend& backend;
    const target_options options;
    target_registry registry;
    std::shared_ptr<write_budget> total_writes =
        std::make_shared<write_budget>(options.total_write_budget, options.max_command_bytes);
    std::shared_ptr<write_budget> total_reads =
        std::make_shared<write_budget>(options.total_read_budget, options.max_command_bytes);
    connection_limits limits{options.max_logins, options.max_logins_per_address, options.max_sessions};
    std::atomic<std::uint64_t> next_command_tag{1};
    std::atomic<std::uint16_t> next_tsih{1};

    std::uint16_t allocate_tsih();
    // Tells every session of the disk that the disk is gone.
    void disk_gone(disk_address disk);
};

class session : public std::enable_shared_from_this<session> {
public:
    // Takes ownership of the connected socket, and closes it if it throws
    // (std::system_error when no eventfd can be made, std::bad_alloc), and
    // of the connection's login slot, given back when the login phase ends.
    // The login phase's time limits count from `accepted`.
    session(net::unique_fd fd, target_services& services, connection_slot login_slot,
            std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());

    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The worker thread's body; returns when the connection is closed.
    void run();

    // From any thread.
    void disk_departed();
    void shut_down();

private:
    struct r2t_burst {
        std::uint32_t ttt;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t received = 0;
        std::uint32_t next_data_sn = 0;
    };

    struct task {
        std::uint32_t itt = 0;
        std::uint64_t lun_field = 0;
        std::uint16_t lun = 0;
        bool counted = false;  // holds a place in the CmdSN window
        bool immediate = false;
        bool reads = false;
        bool writes = false;
        std::uint32_t write_length = 0;
        std::uint32_t read_length = 0;
        queue_action queueing = queue_action::simple;
        std::vector<std::uint8_t> cdb;
        // Grows as the data comes, within the write's share of the budgets.
        std::vector<std::uint8_t> data_out;
        // Room for the data: a write's as it is asked for, a read's whole
        // before it goes to the port.
        write_reservation reservation;
        write_reservation read_room;
        // When the write ends unless more of its data comes, and unless all of it has.
        std::chrono::steady_clock::time_point data_deadline;
        std::chrono::steady_clock::time_point whole_deadline;
        // Unsolicited data (immediate and Data-Out with the reserved TTT).
        std::uint32_t unsolicited_length = 0;
        std::uint32_t unsolicited_received = 0;
        std::uint32_t unsolicited_next_data_sn = 0;
        bool unsolicited_open = false;
        // Solicited data.
        std::uint32_t next_r2t_offset = 0;
        std::vector<r2t_burst> bursts;
        // R2TSN and DataSN: one numbering for the input PDUs of the command.
        std::uint32_t input_sn = 0;
        // Set when the front end answers the command itself once the data
        // has arrived (a transfer too large, a data digest error).
        std::optional<command_answer> own_answer;
        bool submitted = false;
        std::uint64_t backend_tag = 0;
        // Task management in progress on this task.
        std::optional<std::uint32_t> held_by;
        bool abort_confirmed = false;
        std::optional<command_answer> held_answer;
    };

    struct pending_task_management {
        std::uint32_t itt = 0;
        bool counted = false;
        unsigned answers_awaited = 0;
        std::optional<std::uint8_t> failure;  // first SrbStatus that was not success
    };

    // Why a request is refused: the Reject's reason, and whether the
    // connection closes after it.
    struct refusal {
        reject_reason reason;
        bool closes = false;
    };

    struct command_done {
        std::uint32_t itt;
        scsi_result result;
    };
    struct task_management_done {
        std::uint32_t tmf_itt;
        std::optional<std::uint32_t> task_itt;  // the task of an ABORT_COMMAND; none for resets
        std::uint8_t srb_status;
    };
    struct departed {};
    struct shutdown_request {};
    using event = std::variant<command_done, task_management_done, departed, shutdown_request>;

    void post(event e);
    // A command's completion, from any thread: answered there when the
    // worker sleeps and the state is free, else posted.
    void complete(std::uint32_t itt, scsi_result result);
    void complete_here_or_post(std::uint32_t itt, scsi_result result);
    // Makes the worker look at its state again, waking it if it sleeps.
    void nudge_worker();
    void drain_events();
    // Called and returns with state_mutex_ held; releases it while waiting.
    bool wait_for_work(int timeout_ms);
    enum class wait_outcome { work, nothing, failed };
    // Touches only the atomics, the socket and the wake-up: the state is free.
    wait_outcome wait_unlocked(int timeout_ms, bool look_first);
    void lock_state_after_wait();

    // Login phase; true when full feature phase has been reached.
    bool run_login();
    void run_full_feature();
    // The steps of run_full_feature: the negotiated parameters take effect,
    // a normal session joins its disk (false when the disk went away), and
    // each turn does what is due, waits, then reads.
    void apply_negotiated_parameters();
    bool attach_to_disk();
    // Does what is due by now; how long the turn's wait may last (-1: no
    // bound), nullopt when the connection is to end.
    std::optional<int> serve_deadlines(std::chrono::steady_clock::time_point now);
    // Handles the PDUs read this turn; true when more may wait in the buffer.
    bool read_pdus();
    void close_connection() { closing_ = true; }

    void handle_pdu(const received_pdu& pdu);
    void on_scsi_command(const received_pdu& pdu);
    // A refusal is returned, to be sent once the CmdSN taken is back.
    std::optional<refusal> take_scsi_command(const received_pdu& pdu);
    void open_task(task t, std::span<const std::uint8_t> immediate_data, bool final);
    void on_data_out(const received_pdu& pdu);
    void on_nop_out(const received_pdu& pdu);
    // Pings a peer silent for the idle time, and closes the connection when
    // a ping stays unanswered; when to look again, if ever.
    std::optional<std::chrono::steady_clock::time_point> check_liveness(std::chrono::steady_clock::time_point now);
    void on_task_management(const received_pdu& pdu);
    void on_text(const received_pdu& pdu);
    // The steps of a Text Request: its text gathered (false past the bound),
    // more of it asked for, its keys answered.
    bool gather_text_request(const received_pdu& pdu);
    void ask_for_more_text(std::uint32_t itt);
    void answer_text_keys(const text_pairs& pairs, text_pairs& answers);
    void answer_send_targets(const std::string& value, text_pairs& answers);
    void on_logout(const received_pdu& pdu);

    void on_command_done(command_done& done);
    void on_task_management_done(const task_management_done& done);
    void on_departed();

    // Takes a non-immediate PDU's CmdSN (an immediate one holds no place):
    // nullopt when the PDU is to be ignored.
    std::optional<cmd_sn_place> take_cmd_sn(const pdu_header& header);
    void release_cmd_sn(bool counted);

    void place_data(task& t, std::uint32_t offset, std::span<const std::uint8_t> data, bool digest_ok);
    static bool awaits_data(const task& t);
    void await_data(task& t, std::chrono::steady_clock::time_point now);
    void end_overdue_writes(std::chrono::steady_clock::time_point now);
    void issue_r2ts(task& t);
    // Takes n more bytes of room for a task's data; false when the task
    // must wait for room (it then waits in the line of that budget).
    bool grant(task& t, write_reservation& room, std::deque<std::uint32_t>& line, std::uint32_t n);
    // Gives room to the tasks that wait for it, oldest first in each line.
    void serve_waiting();
    bool waiting_for_room() const { return !waiting_for_writes_.empty() || !waiting_for_reads_.empty(); }
    void maybe_start(task& t);
    void submit(task& t);
    void answer(task& t, command_answer a);
    void finish(task& t);  // forgets the task; its answer has been sent or dropped
    // Takes the answer's data-in bytes, which go out without a copy.
    void send_answer(task& t, command_answer& a);
    // The steps of send_answer: the Data-In PDUs (false once the connection
    // is closing), then the SCSI Response unless the status went in the last.
    bool send_data_in(task& t, command_answer& a, bool piggyback);
    void send_scsi_response(const task& t, const command_answer& a);

    void start_task_management(std::uint32_t tmf_itt, bool counted, std::vector<std::uint32_t> affected,
                               std::uint8_t srb_function, disk_address disk, std::uint16_t lun);
    // The tasks a function covers: those still gathering data are dropped;
    // those at the port are returned, to be held until the port answers.
    template <typename Matches>
    std::vector<std::uint32_t> cover(Matches&& matches);
    void abort_one_task(const pdu_header& h, std::uint32_t itt, bool counted, std::uint16_t lun);
    void abort_covered(std::uint32_t itt, bool counted, std::uint16_t lun, std::vector<std::uint32_t> at_port);
    void check_task_management(std::uint32_t tmf_itt);
    void send_task_response(std::uint32_t itt, task_response response, bool counted);

    void send_text_part(std::uint32_t itt, std::uint64_t lun_field);
    void maybe_finish_logout(bool waited_enough = false);

    void reject(const pdu_header& rejected, reject_reason reason);
    void protocol_failure(const pdu_header& rejected);  // Reject, then close
    void refuse(const pdu_header& rejected, refusal r);
    void fill_sequence_numbers(pdu_header& h, bool advance_stat_sn);
    // Queues a PDU (false once the connection is closing); what is queued
    // goes out at the next flush_output().
    bool send(pdu_header& h, std::span<const std::uint8_t> data = {}, std::span<const std::uint8_t> prefix = {});
    // As send(), with data in a buffer the writer holds.
    bool send_held(pdu_header& h, std::span<const std::uint8_t> data);
    // Sends what is queued; a failure closes the connection.
    bool flush_output();

    void mark(session_hop hop) const noexcept {
        if (on_hop_) on_hop_(hop);
    }

    std::uint32_t new_transfer_tag();
    std::string target_address() const;

    const std::chrono::steady_clock::time_point accepted_;
    // Made before the socket is owned: when no eventfd can be had, the
    // constructor throws and the caller, still the socket's owner, closes it.
    net::wake_event wake_;
    net::unique_fd fd_;
    target_services& services_;
    connection_slot login_slot_;
    connection_slot session_slot_;
    pdu_reader reader_;

    std::mutex events_mutex_;
    std::vector<event> events_;
    bool accepting_events_ = true;
    // The queue's state for the worker's look before it sleeps, and whether
    // it sleeps: set under events_mutex_, read without it.
    std::atomic<bool> events_waiting_{false};
    std::atomic<bool> worker_sleeping_{false};
    const bool may_spin_;
    const bool may_wake_early_;
    // The session's own copy: a completion may come after the target, and
    // its options, have gone.
    void (*const on_hop_)(session_hop) noexcept;
    // Everything below it; held by the worker except while it waits.
    std::mutex state_mutex_;
    std::atomic<std::thread::id> worker_id_{};  // set before the first command goes to the port

    // Session state (state_mutex_).
    bool closing_ = false;
    // Completing threads may answer here: full feature phase, up to the
    // worker's last flush.
    bool answers_here_ = false;
    // A completing thread is answering: it must not wait for room to send.
    bool answering_elsewhere_ = false;

    bool full_feature_ = false;
    login_outcome login_;
    std::optional<operational_negotiator> negotiator_;
    std::optional<command_window> window_;
    std::uint32_t stat_sn_ = 0;
    // Before tasks_ and writer_: their reservations go back to them.
    write_budget session_writes_;
    write_budget session_reads_;
    bool sharing_budgets_ = false;
    // Tasks waiting for room in each budget, in the order they began to
    // wait; a task not in a line takes none of its budget while it waits.
    std::deque<std::uint32_t> waiting_for_writes_;
    std::deque<std::uint32_t> waiting_for_reads_;
    // Holds read data and its room until it is sent.
    pdu_writer writer_;
    std::unordered_map<std::uint32_t, task> tasks_;
    // No write's data is overdue before this.
    std::chrono::steady_clock::time_point next_data_check_ = std::chrono::steady_clock::time_point::max();
    std::unordered_map<std::uint32_t, std::uint32_t> transfer_tags_;  // TTT to ITT
    std::map<std::uint32_t, pending_task_management> task_management_;
    std::uint32_t next_ttt_ = 1;
    // When the peer last sent anything, and the NOP-In that awaits its answer.
    std::chrono::steady_clock::time_point last_heard_;
    std::optional<std::uint32_t> ping_ttt_;
    std::chrono::steady_clock::time_point ping_deadline_;
    unsigned immediate_in_flight_ = 0;
    bool attached_ = false;
    bool disk_gone_ = false;
    std::chrono::steady_clock::time_point drain_deadline_;
    std::optional<std::uint32_t> logout_itt_;
    std::chrono::steady_clock::time_point logout_deadline_;
    bool logout_counted_ = false;
    // Text exchange in progress.
    std::vector<std::uint8_t> text_request_;
    std::vector<std::uint8_t> text_response_;
    std::size_t text_response_sent_ = 0;
    std::uint32_t text_ttt_ = reserved_tag;
};

}  // namespace ostrel::iscsi
