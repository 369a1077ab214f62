// A test with a host of its own whose disks only the test's commands reach:
// the test plays the serving program over `path`, the adapter's interface.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"

namespace ostrel::e2e::testing {

class served_host_test : public ::testing::Test {
protected:
    void SetUp() override {
        served_host::settings settings;
        settings.automatic_rescan = false;  // only the test's commands reach the program
        host = std::make_unique<served_host>(device_dir, settings);
        ASSERT_EQ(host->interface_paths().size(), 1u);
        path = host->interface_paths().front();
    }

    temp_dir dir;
    const std::string device_dir = dir / "dev";
    std::unique_ptr<served_host> host;
    std::string path;
};

}  // namespace ostrel::e2e::testing
