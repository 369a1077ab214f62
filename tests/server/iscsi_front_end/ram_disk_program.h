// The serving program, played by the test behind the real driver: a handle
// on the adapter's device that attaches (so the driver presents a disk) and
// answers every command it fetches from a RAM disk, through the protocol's
// records, on a thread of its own. Commands can be held (fetched and left
// unanswered) and answers replaced by a rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/driver/serving_program.h"
#include "tests/iscsi/ram_disk_commands.h"

namespace ostrel::iscsi::testing {

struct program_command {
    ostrel_protocol::fetched_command header{};
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> data_out;
};

// nullopt: the RAM disk answers.
using answer_rule = std::function<std::optional<ostrel::driver::testing::completion>(const program_command&)>;

class ram_disk_program {
public:
    // The longest CDB the port carries: the program takes all of it.
    static constexpr std::uint64_t max_cdb = 260;

    ram_disk_program(ostrel::port::port_host& host, ostrel::port::adapter_id adapter);
    ~ram_disk_program();  // detaches unless it has, and closes its handle
    ram_disk_program(const ram_disk_program&) = delete;
    ram_disk_program& operator=(const ram_disk_program&) = delete;

    NTSTATUS attach_status() const { return attach_status_; }
    // The program's orderly end: the driver ends its commands with
    // SRB_STATUS_NO_DEVICE and announces the bus change.
    void detach();
    // The program's end without a word: its handle closes (the driver's
    // clean-up detaches it).
    void close();

    void set_rule(answer_rule rule);
    void hold_commands(bool on);
    bool wait_for_held(std::size_t n, std::chrono::milliseconds limit);
    std::size_t held_count();
    // Answers the held commands now, from the calling thread.
    void release_held();

    std::vector<program_command> commands_seen();
    std::vector<std::uint8_t> read_back(std::uint64_t lba, std::uint32_t blocks) const;

private:
    void serve();
    void serve_commands();
    void answer(const program_command& command);
    void stop_serving();

    ostrel::driver::testing::serving_program channel_;
    NTSTATUS attach_status_ = STATUS_PENDING;
    ram_disk_memory disk_;
    mutable std::mutex disk_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    answer_rule rule_;
    bool hold_ = false;
    std::vector<program_command> held_;
    std::vector<program_command> seen_;
    bool detached_ = false;
    std::thread server_;
};

}  // namespace ostrel::iscsi::testing
