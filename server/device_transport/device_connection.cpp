#include "server/device_transport/device_connection.h"
#include "platform/shared/poll_policy.h"
#include "platform/shared/allowed_cpus.h"
#include "platform/shared/hop_trace.h"
#include "server/host_log/host_log.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ostrel::server::device_transport {
namespace {

using ostrel::transport::device_frames::request_header;

constexpr std::size_t inbox_size = 256 * 1024;
// Requests are read no further while this much of their replies waits for a
// client that does not read: a client cannot make the host hold more.
constexpr std::size_t most_unsent = 64 * 1024 * 1024;
// How long the answers of a file's clean-up may take to reach its peer.
constexpr std::chrono::seconds final_send_limit{5};

using cpu_affinity::allowed_cpus;
namespace policy = ostrel::poll_policy;

bool long_polls() {
    return allowed_cpus() >= policy::cpus_for_long_polls;
}

// How long the thread polls for the client's next frame: while frames flow,
// long enough for a whole command's round trip at depth 1, where long polls
// are made at all; otherwise (and after a quiet spell) as briefly as the
// client's end polls.
policy::flow frame_poll_flow() {
    const std::chrono::microseconds quiet{ostrel::transport::device_frames::busy_poll_microseconds};
    return {quiet, long_polls() ? policy::clock::duration(policy::flowing_window) : policy::clock::duration(quiet)};
}

// The connection's rings, before anything else uses them; on failure the
// connection's descriptors are closed, as the connection owns them.
ostrel::transport::shared_rings::mapping make_rings(int& rings_fd, int socket, int wake_fd) {
    ostrel::transport::shared_rings::mapping rings;
    if (wake_fd >= 0) rings = ostrel::transport::shared_rings::mapping::create(rings_fd);
    if (rings) return rings;
    const int error = errno;
    if (wake_fd >= 0) ::close(wake_fd);
    ::close(socket);
    throw std::system_error(error, std::system_category(), "the connection's eventfd or rings");
}

// How often the socket is read while frames keep the thread from sleeping.
constexpr unsigned socket_look_every = 8;

// A frame with at least this much input skips the inbox (take_direct_frames).
constexpr std::uint64_t direct_input_at_least = 16 * 1024;

bool well_formed(const request_header& header) {
    return header.magic == ostrel::transport::device_frames::request_magic && header.id != ostrel::transport::device_frames::open_reply_id &&
           header.input_length <= ostrel::transport::device_frames::max_payload && header.output_length <= ostrel::transport::device_frames::max_payload;
}

// The connection whose thread is handing requests to the port right now:
// replies that complete at once are batched and sent after the frames.
thread_local const device_connection* submitting = nullptr;

}  // namespace

device_connection::device_connection(port::port_host& host, const ostrel::net::peer_admission& admission, int socket,
                                     port::adapter_id adapter, std::chrono::milliseconds open_timeout,
                                     in_flight_bounds in_flight)
    : host_(host),
      admission_(admission),
      socket_(socket),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      rings_(make_rings(rings_fd_, socket, wake_fd_)),
      requests_(rings_.requests()),
      adapter_(adapter),
      open_timeout_(open_timeout),
      sender_(rings_.replies(), rings_.control()->host_cpu, socket, wake_fd_, most_unsent, in_flight),
      inbox_(inbox_size),
      poll_window_(frame_poll_flow()) {}

device_connection::~device_connection() {
    end_now();
    if (thread_.joinable()) thread_.join();
    if (rings_fd_ >= 0) ::close(rings_fd_);
    ::close(wake_fd_);
    ::close(socket_);
}

void device_connection::start() {
    thread_ = std::thread([this] { run(); });
}

void device_connection::end_when_answered() {
    answering_only_.store(true, std::memory_order_release);
    wake();
}

void device_connection::end_now() {
    stopping_.store(true, std::memory_order_release);
    wake();
}

void device_connection::wake() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

void device_connection::run() {
    // What this thread cannot get (memory above all: a frame's system
    // buffer, a reply record) ends this connection alone.
    try {
        if (open_file()) serve();
    } catch (const std::exception& error) {
        ended_by(error);
    }
    if (file_) {
        // Closed as the I/O manager closes a file after its last handle: the
        // driver's clean-up answers what is still in flight, the close waits
        // for every answer; the peer gets them before the end.
        try {
            host_.close(*file_);
        } catch (const std::exception& error) {
            // Its requests may still be in the driver, and they point here:
            // the connection is kept (and its slot) rather than freed under them.
            ended_by(error);
            shutdown(socket_, SHUT_RDWR);
            return;
        }
        send_remaining();
    }
    shutdown(socket_, SHUT_RDWR);
    finished_.store(true, std::memory_order_release);
}

void device_connection::ended_by(const std::exception& error) noexcept {
    submitting = nullptr;
    // What the frames held goes before anything else is asked for.
    under_way_.reset();
    inbox_ = {};
    inbox_begin_ = inbox_end_ = 0;
    try {
        const bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
        host_log::log_line(host_log::log_level::error, std::string("device connection ended: ") + (memory ? "out of memory (" : "") +
                                       error.what() + (memory ? ")" : ""));
    } catch (...) {
        // Not even the line could be had; the connection ends all the same.
    }
}

void device_connection::send_remaining() {
    const auto deadline = std::chrono::steady_clock::now() + final_send_limit;
    for (;;) {
        sender_.flush();
        if (sender_.unsent_bytes() == 0 || sender_.broken()) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;  // a peer that reads no more loses the rest
        if (!sender_.ask_for_room()) continue;
        pollfd woken{socket_, POLLIN, 0};
        if (poll(&woken, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
        if (ostrel::transport::shared_rings::drain_wakes(socket_) == ostrel::transport::shared_rings::socket_state::ended) return;
    }
}

bool device_connection::read_exactly(void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        if (stopping_.load(std::memory_order_acquire)) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched[2] = {{socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        if (watched[1].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
        }
        ssize_t got = recv(socket_, at, size, 0);
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool device_connection::open_file() {
    ostrel::transport::device_frames::open_header request{};
    // A peer that connects and says nothing holds a thread and descriptors:
    // it gets a short while only.
    const auto deadline = std::chrono::steady_clock::now() + open_timeout_;
    if (!read_exactly(&request, sizeof request, deadline) || request.magic != ostrel::transport::device_frames::open_magic) return false;

    NTSTATUS status;
    if (!admission_.admits_peer_of(socket_)) {
        status = STATUS_ACCESS_DENIED;
    } else if (answering_only_.load(std::memory_order_acquire)) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        port::file_id file = 0;
        try {
            status = host_.open(adapter_, file);
        } catch (const std::exception&) {
            status = STATUS_NO_SUCH_DEVICE;  // the adapter went before the open
        }
        if (NT_SUCCESS(status)) file_ = file;
    }
    granted_ = ostrel::transport::device_frames::granted_access(request.desired_access);

    ostrel::transport::device_frames::reply_header reply{};
    reply.magic = ostrel::transport::device_frames::reply_magic;
    reply.status = static_cast<uint32_t>(status);
    reply.id = ostrel::transport::device_frames::open_reply_id;
    // The rings go only to a client whose open succeeded.
    bool sent = ostrel::transport::shared_rings::send_with_descriptor(socket_, &reply, sizeof reply, file_ ? rings_fd_ : -1);
    ::close(rings_fd_);
    rings_fd_ = -1;
    if (sent || !file_) return file_.has_value();
    // The client went away in the middle of its open.
    host_.close(*file_);
    file_.reset();
    return false;
}

void device_connection::serve() {
    bool peer_gone = false;
    while (!peer_gone && !stopping_.load(std::memory_order_acquire) && !sender_.broken()) {
        if (answering_only_.load(std::memory_order_acquire) && in_port_.load(std::memory_order_acquire) == 0 &&
            sender_.unsent_bytes() == 0)
            return;  // the adapter has gone and every request is answered
        const bool taking = sender_.accepts_requests();
        if (taking) {
            peer_gone = !receive();
            // A malformed frame ends only this connection.
            if (!take_frames()) return;
        } else if (ostrel::transport::shared_rings::drain_wakes(socket_) == ostrel::transport::shared_rings::socket_state::ended) {
            sender_.client_gone();
            return;
        }
        sender_.flush();
        if (peer_gone || ring_broken_) return;
        wait_began_ = policy::clock::now();
        const auto nap = poll_window_.nap();
        // Frames that come late as a rule (each after a file transfer) are
        // napped for first, where long polls are made at all.
        if (nap != policy::clock::duration::zero() && long_polls()) {
            const slept napped = sleep(&nap);
            if (napped == slept::failed) return;
            if (napped == slept::woken) {
                poll_window_.waited(wait_began_, policy::clock::now(), true);
                continue;
            }
        }
        if (poll_briefly()) continue;
        if (sleep(nullptr) == slept::failed) return;
        poll_window_.waited(wait_began_, policy::clock::now(), true);
    }
}

// Going to sleep, for `length` (null: until woken): the client wakes this
// thread over the socket when it writes a request (and this thread takes
// requests), or makes room it waits for; driver threads wake it through
// wake_fd_.
device_connection::slept device_connection::sleep(const policy::clock::duration* length) {
    const bool still_taking = sender_.accepts_requests();
    if (still_taking && requests_.announce_sleeping()) return slept::woken;
    if (sender_.blocked() && !sender_.ask_for_room()) {
        requests_.stop_sleeping();
        return slept::woken;
    }
    timespec timeout{};
    if (length != nullptr) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*length).count();
        timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd watched[2] = {{socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ppoll(watched, 2, length != nullptr ? &timeout : nullptr, nullptr);
    requests_.stop_sleeping();
    if (ready < 0 && errno != EINTR) return slept::failed;
    if (ready == 0) return slept::timed_out;
    woken_ = true;
    if (watched[1].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
    }
    return slept::woken;
}

// Before the thread sleeps: the peer's next frame is taken without the
// thread falling asleep first, polling long while frames keep coming
// (poll_policy.h). Only memory is looked at: what comes through
// wake_fd_ (the connection's end, a sender that could not write) or the
// socket (room in a full reply ring, the client's end) can wait for the
// sleeping poll.
bool device_connection::poll_briefly() {
    if (policy::peer_on_this_cpu(rings_.control()->host_cpu, rings_.control()->client_cpu)) return false;
    const policy::slot right(policy::process_slots());
    if (!right) return false;
    // With too few CPUs for long polls the poll is as it always was: its
    // window alone ends it.
    const auto began = policy::clock::now();  // after a nap, if there was one
    policy::poll_clock timing(began, policy::poll_until(began, poll_window_.next(), nullptr), long_polls());
    const bool taking = sender_.accepts_requests();
    const auto ended = policy::spin(
        [&] {
            if (taking) {
                const auto waiting = requests_.waiting();
                if (!waiting || *waiting != 0) return true;
            }
            if (stopping_.load(std::memory_order_relaxed) || answering_only_.load(std::memory_order_relaxed)) return true;
            return !taking && sender_.accepts_requests();
        },
        timing);
    // Unanswered, the sleep that follows tells the flow how the wait went.
    if (ended == policy::outcome::preempted) poll_window_.preempted();
    if (ended != policy::outcome::answered) return false;
    poll_window_.waited(wait_began_, policy::clock::now(), true);
    return true;
}

bool device_connection::receive() {
    // The client's wake-ups, and whether it is still there. A client that
    // has gone (closed its socket or died) is gone at once: nothing it
    // wrote is worth serving. The socket is read after each sleep, and
    // while frames keep the thread awake every few rounds: the client
    // sends wake-ups only to a thread that said it sleeps, so a system call
    // a round would mostly find nothing.
    const bool look = woken_ || ++rounds_without_socket_ % socket_look_every == 0;
    woken_ = false;
    if (look && ostrel::transport::shared_rings::drain_wakes(socket_) == ostrel::transport::shared_rings::socket_state::ended) {
        sender_.client_gone();
        return false;
    }
    // Read before the ring: a client closes after its last request is in.
    const bool closed = rings_.control()->client_closed.load(std::memory_order_acquire) != 0;
    // A frame larger than the inbox makes it grow as its bytes arrive (see
    // grow_for_frame_under_way); the room goes again once it is handled.
    if (inbox_begin_ == inbox_end_) {
        inbox_begin_ = inbox_end_ = 0;
        if (inbox_.size() > inbox_size) {
            inbox_.resize(inbox_size);
            inbox_.shrink_to_fit();
        }
    }
    if (inbox_end_ == inbox_.size() && inbox_begin_ != 0) {
        std::memmove(inbox_.data(), inbox_.data() + inbox_begin_, inbox_end_ - inbox_begin_);
        inbox_end_ -= inbox_begin_;
        inbox_begin_ = 0;
    }
    const auto waiting = requests_.waiting();
    if (!waiting) {
        ring_broken_ = true;  // the client scribbled over the ring's positions
        return false;
    }
    if (*waiting != 0 && idle()) sent_a_request_.store(true, std::memory_order_release);
    const std::uint64_t direct = take_direct_frames(*waiting);
    // Copied out before anything is looked at: the client may change the
    // ring's bytes at any time, but not the inbox's.
    const std::uint64_t left = *waiting - direct;
    if (inbox_.size() - inbox_end_ < left) grow_for_frame_under_way(left - (inbox_.size() - inbox_end_));
    const std::uint64_t take = std::min<std::uint64_t>(left, inbox_.size() - inbox_end_);
    if (take != 0) {
        requests_.take(inbox_.data() + inbox_end_, take);
        inbox_end_ += take;
    }
    if ((take != 0 || direct != 0) && requests_.publish_read())
        ostrel::transport::shared_rings::send_wake(socket_, rings_.control()->host_cpu);
    return !(closed && take == left);
}

// A large frame, with nothing older waiting in the inbox, goes to the port
// without the inbox: its header is copied out and judged, its input copied
// once, from the ring into the request's system buffer, as its bytes come
// (the ring's room is the client's again as soon as they are out, so a
// frame longer than the room left passes without stalling the client).
// Returns the bytes taken so.
std::uint64_t device_connection::take_direct_frames(std::uint64_t waiting) {
    std::uint64_t taken = 0;
    submitting = this;
    for (;;) {
        if (under_way_) {
            const std::uint64_t missing = under_way_->header.input_length - under_way_->input.size();
            const std::uint64_t part = std::min(missing, waiting - taken);
            grow_for_input(*under_way_, part);
            const auto piece = requests_.view(part);
            under_way_->input.insert(under_way_->input.end(), piece.first, piece.first + piece.first_size);
            under_way_->input.insert(under_way_->input.end(), piece.second, piece.second + piece.second_size);
            requests_.skip(part);
            taken += part;
            if (part < missing) break;
            // Out of the ring: the client may write on while the port works.
            if (requests_.publish_read()) ostrel::transport::shared_rings::send_wake(socket_, rings_.control()->host_cpu);
            frame_under_way frame = std::move(*under_way_);
            under_way_.reset();
            handle(frame.header, std::move(frame.input));
            continue;
        }
        if (inbox_begin_ != inbox_end_ || waiting - taken < sizeof(request_header) || !sender_.accepts_requests())
            break;
        request_header header;
        requests_.peek(&header, sizeof header);
        // Anything else, a malformed frame too, goes the inbox's way.
        if (!well_formed(header) || header.input_length < direct_input_at_least) break;
        requests_.skip(sizeof header);
        taken += sizeof header;
        under_way_.emplace();
        under_way_->header = header;
    }
    submitting = nullptr;
    return taken;
}

// Room in a frame's system buffer for `arriving` more bytes of its input. A
// ring's worth at first (that much can come at once), then doubling, never
// beyond the frame's end: what a header announces costs memory only as its
// bytes come, and a frame of a ring or less is never moved.
void device_connection::grow_for_input(frame_under_way& frame, std::uint64_t arriving) {
    const std::size_t end = frame.header.input_length;
    const std::size_t wanted = frame.input.size() + arriving;
    if (wanted <= frame.input.capacity()) return;
    const std::size_t first = ostrel::transport::shared_rings::ring_capacity;
    frame.input.reserve(std::min(end, std::max({wanted, 2 * frame.input.capacity(), first})));
}

// The inbox holds the start of a frame longer than itself: room for the
// bytes that have arrived, up to the frame's end, and no more. What a header
// announces costs nothing until its bytes come (a length is checked against
// the frame limit first; take_frames refuses a longer one).
void device_connection::grow_for_frame_under_way(std::uint64_t arriving) {
    if (inbox_end_ - inbox_begin_ < sizeof(request_header)) return;
    request_header header;
    std::memcpy(&header, inbox_.data() + inbox_begin_, sizeof header);
    if (header.input_length > ostrel::transport::device_frames::max_payload) return;
    const std::size_t frame_end = inbox_begin_ + sizeof header + header.input_length;
    if (frame_end <= inbox_.size()) return;
    const std::size_t wanted = std::min<std::size_t>(frame_end, inbox_end_ + arriving);
    // Doubling keeps the copies few; the room held is then at most twice
    // what has come, and never beyond the frame.
    if (wanted > inbox_.capacity()) inbox_.reserve(std::min(frame_end, std::max(wanted, 2 * inbox_.capacity())));
    inbox_.resize(wanted);
}

bool device_connection::take_frames() {
    submitting = this;
    bool frames_well_formed = true;
    while (inbox_end_ - inbox_begin_ >= sizeof(request_header)) {
        // Frames wait in the inbox (and then in the ring) while too many
        // requests are in flight, or too many replies wait for the peer.
        if (!sender_.accepts_requests()) break;
        request_header header;
        std::memcpy(&header, inbox_.data() + inbox_begin_, sizeof header);
        if (!well_formed(header)) {
            frames_well_formed = false;
            break;
        }
        const std::size_t frame = sizeof header + header.input_length;
        if (inbox_end_ - inbox_begin_ < frame) {
            if (inbox_.size() - inbox_begin_ < frame) {
                std::memmove(inbox_.data(), inbox_.data() + inbox_begin_, inbox_end_ - inbox_begin_);
                inbox_end_ -= inbox_begin_;
                inbox_begin_ = 0;
            }
            break;
        }
        const std::uint8_t* input = inbox_.data() + inbox_begin_ + sizeof header;
        // Room for the output too: the vector becomes the system buffer.
        std::vector<std::uint8_t> system_buffer;
        system_buffer.reserve(std::max(header.input_length, header.output_length));
        system_buffer.assign(input, input + header.input_length);
        handle(header, std::move(system_buffer));
        inbox_begin_ += frame;
    }
    submitting = nullptr;
    return frames_well_formed;
}

void device_connection::answer_now(std::uint64_t id, NTSTATUS status) {
    reply_record* record = sender_.allocate(1, 0);
    record->header.id = id;
    record->header.status = static_cast<uint32_t>(status);
    sender_.post(record, true);
}

void device_connection::handle(const request_header& header, std::vector<std::uint8_t>&& input) {
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::request_received);
    // The I/O manager's checks before a request reaches the driver.
    if (answering_only_.load(std::memory_order_acquire)) return answer_now(header.id, STATUS_DEVICE_NOT_CONNECTED);
    if (ostrel::transport::device_frames::method_of_code(header.control_code) != ostrel::transport::device_frames::method_buffered)
        return answer_now(header.id, STATUS_INVALID_DEVICE_REQUEST);
    const std::uint32_t required = ostrel::transport::device_frames::access_of_code(header.control_code);
    if ((required & granted_) != required) return answer_now(header.id, STATUS_ACCESS_DENIED);

    // What the request holds: its input, and room for the output it announced.
    reply_record* record = sender_.allocate(2, std::size_t{header.input_length} + header.output_length);
    record->header.id = header.id;
    in_port_.fetch_add(1, std::memory_order_acq_rel);
    port::service_ticket ticket;
    try {
        ticket = host_.submit_ioctl(*file_, header.control_code, std::move(input), header.output_length,
                                    [this, record](const port::service_result& result) { completed(record, result); });
    } catch (const std::bad_alloc&) {
        // Not the adapter's absence: the connection ends (run).
        in_port_.fetch_sub(1, std::memory_order_acq_rel);
        sender_.release(record);
        sender_.release(record);
        throw;
    } catch (const std::exception&) {
        in_port_.fetch_sub(1, std::memory_order_acq_rel);
        sender_.release(record);
        sender_.release(record);
        return answer_now(header.id, STATUS_DEVICE_NOT_CONNECTED);  // the adapter is gone
    }
    record->ticket = std::move(ticket);
    sender_.release(record);  // the submitter's hold
}

void device_connection::completed(reply_record* record, const port::service_result& result) noexcept {
    // The port refuses requests once its adapter's removal has begun, which
    // can be before the transport hears that the interface is withdrawn:
    // to the program that is its device going away, as for the requests
    // that arrive after.
    const NTSTATUS status = result.status == STATUS_NO_SUCH_DEVICE ? STATUS_DEVICE_NOT_CONNECTED : result.status;
    record->header.status = static_cast<uint32_t>(status);
    record->header.information = result.information;
    record->header.output_length = static_cast<uint32_t>(result.output.size());
    record->output = result.output.empty() ? nullptr : &result.output;
    // Queued before it stops counting as in flight, so that an ending
    // connection cannot miss it.
    sender_.post(record, submitting == this);
    in_port_.fetch_sub(1, std::memory_order_acq_rel);
    if (answering_only_.load(std::memory_order_acquire)) wake();
}

}  // namespace ostrel::server::device_transport
