// A fake port for the front end's tests: RAM disks of 65536 blocks of 4096
// bytes that answer a small command set, with completions delivered from a
// thread of their own, optionally delayed or held until released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "iscsi/iscsi_backend.h"
#include "tests/iscsi/ram_disk_commands.h"

namespace ostrel::iscsi::testing {

class ram_disk_backend final : public iscsi_backend {
public:
    static constexpr std::uint32_t block_size = ram_disk_block_size;
    static constexpr std::uint32_t block_count = ram_disk_block_count;

    ram_disk_backend();
    ~ram_disk_backend() override;

    // Disks come and go as the port reports them.
    void add_disk(disk_address disk);
    void remove_disk(disk_address disk);

    // Held commands wait (and count in held_count) until released, aborted
    // or failed by their disk's departure.
    void hold_commands(bool on);
    void release_held();
    std::size_t held_count();
    // Waits until at least n commands are held (the real condition, no sleep).
    bool wait_for_held(std::size_t n, std::chrono::milliseconds limit);
    void set_delay(std::chrono::microseconds d);
    // submit() of a command with this operation code throws std::bad_alloc,
    // as the port's does when no memory is left for the request.
    void fail_allocation_for(std::optional<std::uint8_t> operation_code);
    // The completion of a command with this operation code is delivered by
    // calling `around` with the delivery, on the completing thread (a test
    // may make that thread's allocations fail meanwhile); empty: as usual.
    using completion_wrapper = std::function<void(const std::function<void()>& deliver)>;
    void wrap_completion_of(std::uint8_t operation_code, completion_wrapper around);

    // What task-management requests are answered with: SRB_STATUS_SUCCESS
    // (then carried out) or, as the real driver does, SRB_STATUS_BAD_FUNCTION.
    void set_task_management_status(std::uint8_t srb_status);
    std::vector<task_management_request> task_requests();

    // Copies of the disk's bytes, for checking what initiators wrote, and a
    // way to put bytes there.
    std::vector<std::uint8_t> read_back(disk_address disk, std::uint64_t lba, std::uint32_t blocks);
    void fill(disk_address disk, std::uint64_t lba, std::span<const std::uint8_t> bytes);
    // CDBs as they arrived, in order.
    std::vector<std::vector<std::uint8_t>> cdbs_seen();
    std::uint64_t commands_seen();

    // iscsi_backend
    std::vector<disk_address> present_disks() override;
    void watch(disk_watcher* watcher) override;
    void submit(scsi_request request, scsi_done done) override;
    void manage_task(task_management_request request, task_management_done done) override;

private:
    struct pending {
        scsi_request request;
        scsi_done done;
        std::chrono::steady_clock::time_point due;
        std::optional<scsi_result> forced;  // an answer decided already (aborted, no device)
    };

    scsi_result execute(const scsi_request& r, std::uint8_t* disk);
    void completion_loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<disk_address, std::unique_ptr<ram_disk_memory>> disks_;
    std::map<disk_address, bool> present_;
    disk_watcher* watcher_ = nullptr;
    std::mutex watcher_mutex_;
    std::deque<pending> queue_;
    std::deque<std::pair<task_management_done, std::uint8_t>> task_answers_;
    std::vector<pending> held_;
    bool hold_ = false;
    std::chrono::microseconds delay_{0};
    std::optional<std::uint8_t> failing_operation_;
    std::uint8_t wrapped_operation_ = 0;
    completion_wrapper wrapper_;
    std::uint8_t task_management_status_ = 0x01;
    std::vector<task_management_request> task_requests_;
    std::vector<std::vector<std::uint8_t>> cdbs_;
    std::uint64_t commands_ = 0;
    bool stopping_ = false;
    std::thread completer_;
};

}  // namespace ostrel::iscsi::testing
