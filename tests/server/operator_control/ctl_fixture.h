// ostrel-host (iSCSI on a free loopback port) and kelvad on a fresh image,
// and `ostrel-host ctl` run against them.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace ostrel::server::testing {

inline const std::string kelvad_banner = "kelvad version 3.7.0.0\n\n";

class served_disk : public ::testing::Test {
protected:
    e2e::testing::temp_dir dir;
    const std::string device_dir = dir / "dev";
    const std::string image = dir / "disk.img";
    std::unique_ptr<e2e::testing::child_process> host;
    std::unique_ptr<e2e::testing::child_process> kelvad;
    // Set before SetUp (in a derived fixture's constructor): more of kelvad's
    // environment, such as the faults it meets.
    std::map<std::string, std::string> kelvad_environment;

    void SetUp() override {
        e2e::testing::spawn_options host_options;
        host_options.stderr_path = dir / "host.err";
        host = std::make_unique<e2e::testing::child_process>(
            OSTREL_HOST_PROGRAM, std::vector<std::string>{"--device-dir", device_dir, "--iscsi", "127.0.0.1:0"},
            host_options);
        ASSERT_TRUE(host->wait_for_output("ostrel-host: serving")) << e2e::testing::read_file(dir / "host.err");
        e2e::testing::spawn_options options;
        options.environment = kelvad_environment;
        options.environment["OSTREL_DEVICE_DIR"] = device_dir;
        kelvad = std::make_unique<e2e::testing::child_process>(KELVAD_PROGRAM, std::vector<std::string>{image}, options);
        ASSERT_TRUE(kelvad->wait_for_output(kelvad_banner));
        // The target line comes once the host's scan has found the disk.
        ASSERT_TRUE(host->wait_for_output(":a0.t0 on ")) << host->output();
    }

    void TearDown() override {
        if (kelvad) {
            kelvad->signal(SIGINT);
            EXPECT_EQ(kelvad->wait_exit(), 0) << kelvad->output();
        }
        if (host) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(), 0) << e2e::testing::read_file(dir / "host.err");
        }
    }

    // The port the host's iSCSI target listens on.
    std::uint16_t iscsi_port() const {
        const std::string marker = "ostrel-host: iSCSI on 127.0.0.1:";
        const auto at = host->output().find(marker);
        return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(host->output().substr(at + marker.size())));
    }

    e2e::testing::run_result ctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--device-dir", device_dir, "ctl"});
        e2e::testing::spawn_options options;
        options.stderr_path = dir / "ctl.err";
        return e2e::testing::run_to_end(OSTREL_HOST_PROGRAM, arguments, options);
    }
};

}  // namespace ostrel::server::testing
