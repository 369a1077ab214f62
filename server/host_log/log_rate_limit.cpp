#include "server/host_log/log_rate_limit.h"

namespace ostrel::server::host_log {

std::optional<std::uint64_t> log_rate_limit::admit(clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!refilled_) refilled_ = now;
    // A line's worth of allowance for each whole period that passed, up to
    // the burst: a source quiet for long gets its burst back.
    if (settings_.period.count() > 0 && now > *refilled_) {
        const auto periods = static_cast<std::uint64_t>((now - *refilled_) / settings_.period);
        if (periods > 0) {
            const std::uint64_t grown = allowance_ + periods;
            allowance_ = grown > settings_.burst ? settings_.burst : static_cast<unsigned>(grown);
            *refilled_ += settings_.period * static_cast<clock::rep>(periods);
            if (allowance_ == settings_.burst) refilled_ = now;
        }
    }
    if (allowance_ == 0) {
        ++held_back_;
        return std::nullopt;
    }
    --allowance_;
    const std::uint64_t held_back = held_back_;
    held_back_ = 0;
    return held_back;
}

}  // namespace ostrel::server::host_log
