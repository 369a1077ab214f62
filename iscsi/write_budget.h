// Bytes of write data the front end may hold before the port has them: a
// budget per session and one for every session together, so that a peer
// announcing writes makes us hold no more than the budgets allow. A write
// takes its whole length from both when it arrives (so that a write taken
// always has the room to finish) and gives it back when it ends; the
// buffer itself grows only as the data comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrel::iscsi {

// Thread-safe: the front end's budget is shared by every session's worker.
class write_budget {
public:
    explicit write_budget(std::uint64_t limit) : limit_(limit) {}
    write_budget(const write_budget&) = delete;
    write_budget& operator=(const write_budget&) = delete;

    // False, and nothing taken, when n does not fit in what is left.
    bool take(std::uint64_t n);
    void give_back(std::uint64_t n);

    std::uint64_t limit() const { return limit_; }
    std::uint64_t in_use() const { return in_use_.load(); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> in_use_{0};
};

// One write's share of a session's budget and of the front end's, given
// back to both when it goes. It keeps the front end's budget alive: a write
// at the port may end after the front end that took it has stopped.
class write_reservation {
public:
    write_reservation() = default;
    write_reservation(write_reservation&& other) noexcept;
    write_reservation& operator=(write_reservation&& other) noexcept;
    ~write_reservation() { release(); }

    // Empty (holding nothing) when either budget has not n left.
    static write_reservation take(write_budget& session, const std::shared_ptr<write_budget>& total, std::uint64_t n);

    bool held() const { return session_ != nullptr; }
    void release();

private:
    write_reservation(write_budget& session, std::shared_ptr<write_budget> total, std::uint64_t n)
        : session_(&session), total_(std::move(total)), bytes_(n) {}

    write_budget* session_ = nullptr;
    std::shared_ptr<write_budget> total_;
    std::uint64_t bytes_ = 0;
};

}  // namespace ostrel::iscsi
