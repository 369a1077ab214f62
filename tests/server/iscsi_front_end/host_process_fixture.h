// ostrel-host and kelvad as child processes, on a temporary device directory
// and image, with the iSCSI target on a free loopback port: the product as a
// user runs it, seen through real initiators.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace ostrel::iscsi::testing {

inline const std::string kelvad_banner = "kelvad version 3.7.0.0\n\n";
inline const std::string first_target = "iqn.2026-12.local.ostrel:a0.t0";
inline constexpr std::uint32_t image_block = 4096;
inline constexpr std::uint32_t image_blocks = 65536;

class host_process_test : public ::testing::Test {
protected:
    void TearDown() override {
        // kelvad first, then the host, each in order; the host's exit code
        // says that it stopped cleanly (SHUTDOWN, removal, unload, no leak).
        if (kelvad && kelvad->running()) {
            kelvad->signal(SIGINT);
            EXPECT_EQ(kelvad->wait_exit(), 0) << kelvad->output();
        }
        if (host) {
            host->signal(SIGINT);
            EXPECT_EQ(host->wait_exit(), 0) << host->output();
        }
    }

    // ostrel-host with its iSCSI target on any free loopback port, once it
    // serves; `portal` is where the target listens.
    void start_host(std::vector<std::string> extra = {}, e2e::testing::spawn_options options = {}) {
        std::vector<std::string> arguments = {"--device-dir", device_dir, "--iscsi", "127.0.0.1:0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        host = std::make_unique<e2e::testing::child_process>(OSTREL_HOST_PROGRAM, arguments, std::move(options));
        ASSERT_TRUE(host->wait_for_output("ostrel-host: serving")) << host->output();
        const std::string marker = "ostrel-host: iSCSI on ";
        const auto at = host->output().find(marker);
        ASSERT_NE(at, std::string::npos) << host->output();
        const auto from = at + marker.size();
        portal = host->output().substr(from, host->output().find('\n', from) - from);
        port = static_cast<std::uint16_t>(std::stoi(portal.substr(portal.rfind(':') + 1)));
    }

    // kelvad serving the image, once the target has announced its disk.
    void start_kelvad() {
        e2e::testing::spawn_options options;
        options.environment = {{"OSTREL_DEVICE_DIR", device_dir}, {"XDG_DATA_HOME", dir / "data"}, {"HOME", dir.path()}};
        kelvad = std::make_unique<e2e::testing::child_process>(KELVAD_PROGRAM, std::vector<std::string>{image}, options);
        ASSERT_TRUE(kelvad->wait_for_output(kelvad_banner)) << kelvad->output();
        ASSERT_TRUE(wait_for_target_line(first_target + " on " + portal)) << host->output();
    }

    // The host says when a target appears ("NAME on ADDR:PORT") and goes
    // ("NAME gone").
    bool wait_for_target_line(const std::string& what) {
        return host->wait_for_output("ostrel-host: iSCSI target " + what + "\n");
    }

    // `ostrel-host ctl scsi 0 0 CDB --in N`: the data bytes the in-process
    // request path returns for the same CDB.
    std::vector<std::uint8_t> ctl_data_in(const std::vector<std::uint8_t>& cdb, std::uint32_t length) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (auto b : cdb) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        auto r = e2e::testing::run_to_end(OSTREL_HOST_PROGRAM,
                                 {"--device-dir", device_dir, "ctl", "scsi", "0", "0", hex, "--in", std::to_string(length)});
        EXPECT_EQ(r.code, 0) << r.output;
        const std::string marker = "\ndata";
        auto at = r.output.find(marker);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no data line: " << r.output;
            return {};
        }
        std::vector<std::uint8_t> bytes;
        for (auto i = at + marker.size() + 1; i + 1 < r.output.size() && r.output[i] != '\n'; i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(r.output.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    std::vector<std::uint8_t> image_blocks_at(std::uint64_t lba, std::uint32_t blocks) const {
        return e2e::testing::read_file_range(image, lba * image_block, std::size_t{blocks} * image_block);
    }

    e2e::testing::temp_dir dir;
    const std::string device_dir = dir / "dev";
    const std::string image = dir / "disk.img";
    std::unique_ptr<e2e::testing::child_process> host;
    std::unique_ptr<e2e::testing::child_process> kelvad;
    std::string portal;  // ADDR:PORT
    std::uint16_t port = 0;
};

}  // namespace ostrel::iscsi::testing
