#include "iscsi/write_budget.h"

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

void write_reservation::release() {
    if (!session_) return;
    session_->give_back(bytes_);
    total_->give_back(bytes_);
    session_ = nullptr;
    total_.reset();
    bytes_ = 0;
}

}  // namespace ostrel::iscsi
