// A front end on a free loopback port of the test, serving RAM disks.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "iscsi/iscsi_target.h"
#include "tests/iscsi/ram_disk_backend.h"

namespace ostrel::iscsi::testing {

class front_end_test : public ::testing::Test {
protected:
    static constexpr disk_address first_disk{0, 0};

    void SetUp() override {
        backend.add_disk(first_disk);
        auto o = options();
        configure(o);
        start(std::move(o));
    }
    // A test's own limits for the target it starts with.
    virtual void configure(target_options&) {}

    static target_options options() {
        target_options o;
        o.portal = {"127.0.0.1", 0};  // any free port: tests run side by side
        return o;
    }

    void start(target_options o) {
        target.reset();
        target = std::make_unique<iscsi_target>(backend, std::move(o));
        target->start();
        port = target->bound_address().port;
    }

    std::string name_of(disk_address d) const { return target->target_name(d); }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port); }

    // Declared first: outlives the target, whose sessions it completes.
    ram_disk_backend backend;
    std::unique_ptr<iscsi_target> target;
    std::uint16_t port = 0;
};

}  // namespace ostrel::iscsi::testing
