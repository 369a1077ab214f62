// Bytes of data the front end may hold for a peer: a budget per session and
// one for every session together, for write data (held from its arrival
// until the port has it) and, with the same types, for read data (from the
// command's start at the port until its Data-In is sent). Room is taken as
// the data is asked for or comes, never for a whole announced transfer at
// once, and one session may hold no more than its fair share of the budget
// of all while others want room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrel::iscsi {

// Thread-safe: the front end's budget is shared by every session's worker.
class write_budget {
public:
    // least_share: the fair share never falls below it (a whole command's
    // data must fit in one session's share, or that command never ends).
    explicit write_budget(std::uint64_t limit, std::uint64_t least_share = 0)
        : limit_(limit), least_share_(least_share) {}
    write_budget(const write_budget&) = delete;
    write_budget& operator=(const write_budget&) = delete;

    // False, and nothing taken, when n does not fit in what is left.
    bool take(std::uint64_t n);
    void give_back(std::uint64_t n);

    std::uint64_t limit() const { return limit_; }
    std::uint64_t in_use() const { return in_use_.load(); }

    // The sessions that share this budget; each one's share is the limit
    // divided among them.
    void join() { members_.fetch_add(1); }
    void leave() { members_.fetch_sub(1); }
    std::uint64_t fair_share() const;

private:
    const std::uint64_t limit_;
    const std::uint64_t least_share_;
    std::atomic<std::uint64_t> in_use_{0};
    std::atomic<std::uint64_t> members_{0};
};

// One command's share of a session's budget and of the front end's, which
// grows as its data is asked for and goes back to both at once when it
// goes. It keeps the front end's budget alive: a command at the port may end
// after the front end that took it has stopped.
class write_reservation {
public:
    write_reservation() = default;
    write_reservation(write_reservation&& other) noexcept;
    write_reservation& operator=(write_reservation&& other) noexcept;
    ~write_reservation() { release(); }

    // Empty (holding nothing) when either budget has not n left.
    static write_reservation take(write_budget& session, const std::shared_ptr<write_budget>& total, std::uint64_t n);
    // Holding nothing yet, ready to grow.
    static write_reservation open(write_budget& session, const std::shared_ptr<write_budget>& total);

    // Takes n more from both, or nothing: false when the session's budget,
    // the front end's, or the session's fair share of the front end's (see
    // write_budget::fair_share) has not n left.
    bool grow(std::uint64_t n);

    bool held() const { return session_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    void release();

private:
    write_reservation(write_budget& session, std::shared_ptr<write_budget> total, std::uint64_t n)
        : session_(&session), total_(std::move(total)), bytes_(n) {}

    write_budget* session_ = nullptr;
    std::shared_ptr<write_budget> total_;
    std::uint64_t bytes_ = 0;
};

}  // namespace ostrel::iscsi
