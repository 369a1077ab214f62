#include "iscsi/login_lobby.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include "iscsi/login.h"
#include "iscsi/pdu_header.h"

namespace ostrel::iscsi {
namespace {

constexpr std::size_t ahs_word = 4;
constexpr std::size_t most_ahs = 255 * ahs_word;
// The most a first PDU that a login may send can take: larger ones are
// handed on at once, for the session to refuse.
constexpr std::size_t most_first_pdu = basic_header_length + most_ahs + login_segment_length;

std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Readable only once `bytes` have come (or the peer has gone).
void wake_at(int socket, std::size_t bytes) {
    const int at = static_cast<int>(bytes);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &at, sizeof at);
}

}  // namespace

bool first_pdu_waiting(int socket) {
    std::array<std::uint8_t, basic_header_length> header{};
    if (::recv(socket, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(header.size()))
        return false;
    pdu_header h;
    std::copy(header.begin(), header.end(), h.bytes.begin());
    const std::size_t whole = basic_header_length + h.get(common_fields::total_ahs_length) * ahs_word +
                              padded(h.get(common_fields::data_segment_length));
    if (whole > most_first_pdu) return true;
    std::vector<std::uint8_t> peeked(whole);
    return ::recv(socket, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(whole);
}

login_lobby::login_lobby(std::chrono::milliseconds patience, hand_off next)
    : patience_(patience), next_(std::move(next)) {}

login_lobby::~login_lobby() {
    stop();
}

void login_lobby::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
}

void login_lobby::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.signal();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    arrived_.clear();
}

void login_lobby::admit(net::unique_fd& connection, connection_slot& slot) {
    const auto now = clock::now();
    wake_at(connection.get(), basic_header_length);
    {
        std::lock_guard lock(mutex_);
        arrived_.reserve(arrived_.size() + 1);  // what throws, before anything is taken
        arrived_.push_back({std::move(connection), std::move(slot), now, now + patience_});
        ++waiting_;
    }
    wake_.signal();
}

std::size_t login_lobby::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

login_lobby::verdict login_lobby::look_at(entry& e, short revents) {
    if (revents & (POLLERR | POLLNVAL)) return verdict::gone;
    std::array<std::uint8_t, basic_header_length> header{};
    const ssize_t got = ::recv(e.connection.get(), header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return verdict::gone;  // the peer went, or was made to give way
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? verdict::wait : verdict::gone;
    if (static_cast<std::size_t>(got) < basic_header_length) {
        if (revents & POLLHUP) return verdict::gone;
        wake_at(e.connection.get(), basic_header_length);
        return verdict::wait;
    }
    pdu_header h;
    std::copy(header.begin(), header.end(), h.bytes.begin());
    const std::size_t whole = basic_header_length + h.get(common_fields::total_ahs_length) * ahs_word +
                              padded(h.get(common_fields::data_segment_length));
    if (whole > most_first_pdu) return verdict::complete;
    // How much has come is the kernel's to say: a peek of the whole PDU.
    std::vector<std::uint8_t> peeked(whole);
    const ssize_t all = ::recv(e.connection.get(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (all == static_cast<ssize_t>(whole)) return verdict::complete;
    if (all == 0 || (revents & POLLHUP)) return verdict::gone;
    wake_at(e.connection.get(), whole);
    return verdict::wait;
}

void login_lobby::serve() {
    std::vector<entry> entries;
    std::vector<pollfd> watched;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            for (auto& e : arrived_) entries.push_back(std::move(e));
            arrived_.clear();
        }
        const auto now = clock::now();
        // Those whose time ran out go, each giving its slot back before its
        // descriptor closes (as an entry's destructor does; an assignment
        // over one would close first).
        {
            std::vector<entry> in_time;
            in_time.reserve(entries.size());
            for (auto& e : entries)
                if (e.deadline > now) in_time.push_back(std::move(e));
            entries.swap(in_time);
        }

        int timeout = -1;
        watched.assign(1, {wake_.fd(), POLLIN, 0});
        for (const auto& e : entries) {
            watched.push_back({e.connection.get(), POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(e.deadline - now).count();
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        {
            std::lock_guard lock(mutex_);
            waiting_ = entries.size() + arrived_.size();
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0) continue;  // EINTR; a shortage: look again
        if (watched[0].revents) wake_.drain();

        std::vector<entry> kept;
        kept.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entry& e = entries[i];
            const short revents = watched[i + 1].revents;
            if (revents == 0) {
                kept.push_back(std::move(e));
                continue;
            }
            switch (look_at(e, revents)) {
            case verdict::wait: kept.push_back(std::move(e)); break;
            case verdict::gone: break;
            case verdict::complete:
                wake_at(e.connection.get(), 1);  // the session reads as PDUs come
                e.slot.first_pdu_received();
                try {
                    next_(std::move(e.connection), std::move(e.slot), e.accepted);
                } catch (const std::exception&) {
                    // What it could not get for this connection ends it only.
                }
                break;
            }
        }
        entries.swap(kept);
    }
    // Stopping: every waiting connection ends here.
    entries.clear();
}

}  // namespace ostrel::iscsi
