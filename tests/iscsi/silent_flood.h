// An attack for the login tests: connections that send nothing, held open
// from a few loopback addresses and opened again as the target closes them,
// each address on a thread of its own, until the flood goes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/iscsi/raw_initiator.h"

namespace ostrel::iscsi::testing {

class silent_flood {
public:
    // From 127.0.<subnet>.1 and on, `per_address` from each. Returns once
    // every connection has been opened once.
    silent_flood(std::uint16_t port, int addresses, int per_address, int subnet = 1) {
        for (int a = 0; a < addresses; ++a)
            threads_.emplace_back([this, port, per_address, source = address(subnet, a)] {
                std::vector<std::unique_ptr<raw_initiator>> held(static_cast<std::size_t>(per_address));
                while (!stop_) {
                    for (auto& h : held) {
                        if (stop_) return;
                        if (h && !h->closed_now()) continue;
                        try {
                            h = std::make_unique<raw_initiator>(port, source.c_str());
                            ++opened_;
                        } catch (const std::runtime_error&) {
                            h.reset();
                        }
                    }
                }
            });
        while (opened_ < addresses * per_address) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~silent_flood() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    silent_flood(const silent_flood&) = delete;
    silent_flood& operator=(const silent_flood&) = delete;

    static std::string address(int subnet, int index) {
        return "127.0." + std::to_string(subnet) + "." + std::to_string(index + 1);
    }
    // Connections opened so far, the reopened ones too.
    int opened() const { return opened_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::vector<std::thread> threads_;
};

}  // namespace ostrel::iscsi::testing
