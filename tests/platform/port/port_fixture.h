// A port host with the test miniport loaded and one adapter added.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/port/port_host.h"
#include "tests/platform/port/test_miniport.h"

namespace ostrel::platform::testing {

using namespace std::chrono_literals;

// Reads a little-endian field of a recorded request block at its x64 offset.
template <class T>
T field(const std::vector<uint8_t>& block, size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof(T), block.size());
    if (offset + sizeof(T) <= block.size()) std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

inline ostrel::port::host_options quiet_host() {
    ostrel::port::host_options options;
    options.automatic_rescan = false;
    options.scan_command_timeout = 5s;
    return options;
}

class port_fixture : public ::testing::Test {
protected:
    void SetUp() override { test_miniport::reset(); }
    void TearDown() override {
        host.reset();  // unloads: the pool leak check runs here
        ostrel::kernel::control::clear_faults();
    }
    void start(ostrel::port::host_options options = quiet_host()) {
        host = std::make_unique<ostrel::port::port_host>(options);
        ASSERT_EQ(host->load(test_miniport::driver_entry), STATUS_SUCCESS);
        auto added = host->add_adapter();
        ASSERT_TRUE(added.has_value());
        adapter = *added;
    }
    PVOID extension() const { return host->adapter(adapter).device_extension; }
    const test_miniport::start_record last_start() {
        auto& log = test_miniport::record();
        std::lock_guard lock(log.mutex);
        return log.starts.back();
    }

    std::unique_ptr<ostrel::port::port_host> host;
    ostrel::port::adapter_id adapter = 0;
};

inline ostrel::port::scsi_request command(std::vector<uint8_t> cdb, uint8_t target = 0) {
    ostrel::port::scsi_request request;
    request.cdb = std::move(cdb);
    request.address.target = target;
    return request;
}

}  // namespace ostrel::platform::testing
