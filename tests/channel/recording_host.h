// The port host with the ostrel driver in the test's own process, on a
// temporary device directory, that records every device-control request the
// driver is sent (its input bytes and buffer lengths) before the driver sees
// it, and plays Storport's side with SCSI commands of the test's own.
//
// Only standard types cross this header: the channel's tests are Win32 code,
// whose declarations cannot meet the kernel's in one translation unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::channel::testing {

struct device_request {
    std::uint32_t control_code = 0;
    std::uint32_t operation = 0;  // the record's first four bytes; 0 when shorter
    std::uint32_t input_length = 0;
    std::uint32_t output_length = 0;
    std::vector<std::uint8_t> input;
};

struct scsi_outcome {
    std::uint8_t srb_status = 0;  // flag bits masked off
    std::uint8_t scsi_status = 0;
    std::vector<std::uint8_t> sense;
    std::vector<std::uint8_t> data_in;  // the bytes transferred
};

class command_on_its_way {
public:
    virtual ~command_on_its_way() = default;
    // nullopt when the port never completed it within the suite's limit.
    virtual std::optional<scsi_outcome> wait() = 0;
};

class recording_host {
public:
    // One at a time: the driver's dispatch table is the process's own.
    explicit recording_host(const std::string& device_dir);
    ~recording_host();
    recording_host(const recording_host&) = delete;
    recording_host& operator=(const recording_host&) = delete;

    std::string interface_path();
    // Every device-control request sent so far, in arrival order.
    std::vector<device_request> requests();

    // A command to target 0 of the adapter; `sense_length` bytes of sense room.
    std::unique_ptr<command_on_its_way> submit(std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> data_out,
                                               std::uint32_t data_in_length, std::uint32_t sense_length = 18);

    class implementation;

private:
    std::unique_ptr<implementation> impl_;
};

}  // namespace ostrel::channel::testing
