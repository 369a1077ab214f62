// The port host with the ostrel driver, running in the test's own process
// (the same host_service that ostrel-host runs), with its interfaces in a
// temporary device directory; and SCSI commands sent through its in-process
// API, as the tests' initiator.
//
// Only standard types cross this header, so that the tests that also play
// the Win32 side (whose declarations cannot meet the kernel's in one
// translation unit) can use it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::e2e::testing {

struct scsi_outcome {
    bool started = false;
    std::uint8_t srb_status = 0;  // flag bits masked off
    std::uint8_t scsi_status = 0;
    std::vector<std::uint8_t> sense;
    std::vector<std::uint8_t> data_in;
};

struct command {
    std::uint8_t target = 0;
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> data_out;
    std::uint32_t data_in_length = 0;
};

// A command on its way; its outcome once the port completes it.
class command_in_flight {
public:
    virtual ~command_in_flight() = default;
    virtual bool done() const = 0;
    // Waits (up to the suite's hang limit); nullopt when it never completed.
    virtual std::optional<scsi_outcome> wait() = 0;
};

class served_host {
public:
    struct settings {
        unsigned adapters = 1;
        std::vector<uid_t> admitted_users;
        bool automatic_rescan = true;  // off: only the test's own commands reach the program
        // Each device connection's bounds of requests in flight; 0: the host's default.
        unsigned max_device_requests = 0;
        unsigned max_device_request_mib = 0;
    };
    // Sets OSTREL_DEVICE_DIR to `device_dir` for the process and its children.
    explicit served_host(const std::string& device_dir);
    served_host(const std::string& device_dir, settings chosen);
    ~served_host();  // stops in order: SHUTDOWN, removal, unload and the leak check
    served_host(const served_host&) = delete;
    served_host& operator=(const served_host&) = delete;

    std::unique_ptr<command_in_flight> submit(unsigned adapter, const command& sent);
    scsi_outcome run(unsigned adapter, const command& sent);

    // Waits until the disk at path 0, `target`, LUN 0 of the adapter is
    // present (or gone); false when that did not happen within the hang limit.
    bool wait_for_disk(unsigned adapter, std::uint8_t target, bool present);
    std::vector<std::uint8_t> present_targets(unsigned adapter);
    // Every target that has appeared on the adapter so far, in order.
    std::vector<std::uint8_t> arrivals(unsigned adapter);

    // Scans the adapter's bus now, as a bus change would, and waits for it.
    void rescan(unsigned adapter);
    void shutdown_adapter(unsigned adapter);
    void remove_adapter(unsigned adapter);
    // Ends every connection and withdraws the interfaces, as a host that
    // goes away does; the driver stays loaded.
    void stop_transport();
    std::vector<std::string> interface_paths();

    class implementation;

private:
    std::unique_ptr<implementation> impl_;
};

// SCSI commands of the tests, with their fields written big-endian.
namespace cdb {
std::vector<std::uint8_t> inquiry(std::uint16_t allocation_length);
std::vector<std::uint8_t> read_capacity10();
std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks);
std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t blocks);
std::vector<std::uint8_t> test_unit_ready();
}  // namespace cdb

inline constexpr std::uint32_t block_size = 4096;
inline constexpr std::uint32_t block_count = 65536;
inline constexpr std::uint8_t srb_status_success = 0x01;
inline constexpr std::uint8_t srb_status_no_device = 0x08;
inline constexpr std::uint8_t scsi_status_good = 0x00;

}  // namespace ostrel::e2e::testing
