#include "iscsi/write_budget.h"

#include <algorithm>
#include <utility>

namespace ostrel::iscsi {

bool write_budget::take(std::uint64_t n) {
    std::uint64_t used = in_use_.load();
    do {
        if (n > limit_ - used) return false;
    } while (!in_use_.compare_exchange_weak(used, used + n));
    return true;
}

void write_budget::give_back(std::uint64_t n) {
    in_use_.fetch_sub(n);
}

std::uint64_t write_budget::fair_share() const {
    return std::max(limit_ / std::max<std::uint64_t>(members_.load(), 1), least_share_);
}

write_reservation::write_reservation(write_reservation&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      total_(std::move(other.total_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

write_reservation& write_reservation::operator=(write_reservation&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::exchange(other.session_, nullptr);
        total_ = std::move(other.total_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

write_reservation write_reservation::take(write_budget& session, const std::shared_ptr<write_budget>& total,
                                          std::uint64_t n) {
    if (!session.take(n)) return {};
    if (!total->take(n)) {
        session.give_back(n);
        return {};
    }
    return write_reservation(session, total, n);
}

write_reservation write_reservation::open(write_budget& session, const std::shared_ptr<write_budget>& total) {
    return write_reservation(session, total, 0);
}

bool write_reservation::grow(std::uint64_t n) {
    if (!session_) return false;
    // The session's budget is its worker's alone: what it holds is known.
    if (session_->in_use() + n > total_->fair_share()) return false;
    if (!session_->take(n)) return false;
    if (!total_->take(n)) {
        session_->give_back(n);
        return false;
    }
    bytes_ += n;
    return true;
}

void write_reservation::release() {
    if (!session_) return;
    session_->give_back(bytes_);
    total_->give_back(bytes_);
    session_ = nullptr;
    total_.reset();
    bytes_ = 0;
}

}  // namespace ostrel::iscsi
