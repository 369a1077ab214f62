// kelvad as a child process against a host in the test's process, on a
// temporary device directory, data folder and images.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"

namespace ostrel::e2e::testing {

inline const std::string banner = "kelvad version 3.7.0.0\n\n";

// The banner, its empty line and nothing but drain marks.
inline bool is_orderly_output(const std::string& output) {
    if (output.compare(0, banner.size(), banner) != 0) return false;
    static const std::regex marks("(\\[[0-9]+\\])*");
    return std::regex_match(output.substr(banner.size()), marks);
}

class kelvad_test : public ::testing::Test {
protected:
    temp_dir dir;
    const std::string device_dir = dir / "dev";
    const std::string data_home = dir / "data";  // the application-data folder

    // One host at a time: the kernel stand-in is the process's own.
    void start_host(served_host::settings settings = {}) {
        host.reset();
        host = std::make_unique<served_host>(device_dir, std::move(settings));
    }

    spawn_options kelvad_environment() const {
        spawn_options options;
        options.environment = {{"OSTREL_DEVICE_DIR", device_dir}, {"XDG_DATA_HOME", data_home}, {"HOME", dir.path()}};
        return options;
    }

    std::unique_ptr<child_process> start_kelvad(std::vector<std::string> arguments,
                                                spawn_options options) const {
        return std::make_unique<child_process>(KELVAD_PROGRAM, arguments, std::move(options));
    }
    std::unique_ptr<child_process> start_kelvad(std::vector<std::string> arguments = {}) const {
        return start_kelvad(std::move(arguments), kelvad_environment());
    }

    // kelvad on `image`, once its disk is present at `target`. The target
    // must be free before: a disk found there is taken to be this one's.
    std::unique_ptr<child_process> serving_kelvad(const std::string& image, std::uint8_t target = 0) {
        auto kelvad = start_kelvad({image});
        EXPECT_TRUE(kelvad->wait_for_output(banner)) << kelvad->output();
        EXPECT_TRUE(host->wait_for_disk(0, target, true)) << "no disk at target " << int(target);
        return kelvad;
    }

    void TearDown() override {
        // The host stops last, after every kelvad of the test has ended.
        host.reset();
    }

    std::unique_ptr<served_host> host;
};

inline std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 12));
    return bytes;
}

}  // namespace ostrel::e2e::testing
