#include "tests/iscsi/ram_disk_backend.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "iscsi/scsi_codes.h"

namespace ostrel::iscsi::testing {
namespace {

std::uint8_t srb(srb_status s) { return static_cast<std::uint8_t>(s); }

}  // namespace

ram_disk_backend::ram_disk_backend() : completer_([this] { completion_loop(); }) {}

ram_disk_backend::~ram_disk_backend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& h : held_) queue_.push_back(std::move(h));
        held_.clear();
    }
    changed_.notify_all();
    completer_.join();
}

void ram_disk_backend::add_disk(disk_address disk) {
    {
        std::lock_guard lock(mutex_);
        auto& m = disks_[disk];
        if (!m) m = std::make_unique<ram_disk_memory>();
        present_[disk] = true;
    }
    std::lock_guard lock(watcher_mutex_);
    if (watcher_) watcher_->disk_arrived(disk);
}

void ram_disk_backend::remove_disk(disk_address disk) {
    {
        std::lock_guard lock(mutex_);
        present_[disk] = false;
        // Held commands of the disk end as the driver ends them: NO_DEVICE.
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->request.disk == disk) {
                scsi_result r;
                r.srb_status = srb(srb_status::no_device);
                it->forced = r;
                queue_.push_back(std::move(*it));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
    std::lock_guard lock(watcher_mutex_);
    if (watcher_) watcher_->disk_departed(disk);
}

void ram_disk_backend::hold_commands(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
}

void ram_disk_backend::release_held() {
    {
        std::lock_guard lock(mutex_);
        for (auto& h : held_) queue_.push_back(std::move(h));
        held_.clear();
    }
    changed_.notify_all();
}

std::size_t ram_disk_backend::held_count() {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool ram_disk_backend::wait_for_held(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_.size() >= n; });
}

void ram_disk_backend::set_delay(std::chrono::microseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
}

void ram_disk_backend::fail_allocation_for(std::optional<std::uint8_t> operation_code) {
    std::lock_guard lock(mutex_);
    failing_operation_ = operation_code;
}

void ram_disk_backend::wrap_completion_of(std::uint8_t operation_code, completion_wrapper around) {
    std::lock_guard lock(mutex_);
    wrapped_operation_ = operation_code;
    wrapper_ = std::move(around);
}

void ram_disk_backend::set_task_management_status(std::uint8_t status) {
    std::lock_guard lock(mutex_);
    task_management_status_ = status;
}

std::vector<task_management_request> ram_disk_backend::task_requests() {
    std::lock_guard lock(mutex_);
    return task_requests_;
}

std::vector<std::uint8_t> ram_disk_backend::read_back(disk_address disk, std::uint64_t lba, std::uint32_t blocks) {
    std::lock_guard lock(mutex_);
    const std::uint8_t* base = disks_.at(disk)->bytes() + lba * block_size;
    return {base, base + std::size_t{blocks} * block_size};
}

void ram_disk_backend::fill(disk_address disk, std::uint64_t lba, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    std::memcpy(disks_.at(disk)->bytes() + lba * block_size, bytes.data(), bytes.size());
}

std::vector<std::vector<std::uint8_t>> ram_disk_backend::cdbs_seen() {
    std::lock_guard lock(mutex_);
    return cdbs_;
}

std::uint64_t ram_disk_backend::commands_seen() {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<disk_address> ram_disk_backend::present_disks() {
    std::lock_guard lock(mutex_);
    std::vector<disk_address> out;
    for (auto [disk, present] : present_)
        if (present) out.push_back(disk);
    return out;
}

void ram_disk_backend::watch(disk_watcher* watcher) {
    std::lock_guard lock(watcher_mutex_);
    watcher_ = watcher;
}

void ram_disk_backend::submit(scsi_request request, scsi_done done) {
    {
        std::lock_guard lock(mutex_);
        if (failing_operation_ && !request.cdb.empty() && request.cdb[0] == *failing_operation_) throw std::bad_alloc();
        ++commands_;
        cdbs_.push_back(request.cdb);
        pending p{std::move(request), std::move(done), std::chrono::steady_clock::now() + delay_, std::nullopt};
        if (!present_[p.request.disk]) {
            scsi_result r;
            r.srb_status = srb(srb_status::no_device);
            p.forced = r;
        }
        if (hold_ && !p.forced)
            held_.push_back(std::move(p));
        else
            queue_.push_back(std::move(p));
    }
    changed_.notify_all();
}

void ram_disk_backend::manage_task(task_management_request request, task_management_done done) {
    std::uint8_t status;
    {
        std::lock_guard lock(mutex_);
        task_requests_.push_back(request);
        status = task_management_status_;
        if (status == srb(srb_status::success)) {
            // Carried out: the covered held commands end as aborted.
            for (auto it = held_.begin(); it != held_.end();) {
                const auto& r = it->request;
                bool covered = r.disk == request.disk &&
                               (request.srb_function == static_cast<std::uint8_t>(srb_function::abort_command)
                                    ? r.tag == request.task_tag
                                    : request.srb_function == static_cast<std::uint8_t>(srb_function::reset_device) ||
                                          r.lun == request.lun);
                if (covered) {
                    scsi_result aborted;
                    aborted.srb_status = srb(srb_status::aborted);
                    it->forced = aborted;
                    queue_.push_back(std::move(*it));
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The answer comes from the completion thread, as the port's would.
        task_answers_.emplace_back(std::move(done), status);
    }
    changed_.notify_all();
}

void ram_disk_backend::completion_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty() || !task_answers_.empty(); });
        if (!queue_.empty()) {
            pending p = std::move(queue_.front());
            queue_.pop_front();
            while (!stopping_ && std::chrono::steady_clock::now() < p.due) changed_.wait_until(lock, p.due);
            scsi_result r;
            if (p.forced) {
                r = std::move(*p.forced);
            } else {
                auto it = disks_.find(p.request.disk);
                r = execute(p.request, it == disks_.end() ? nullptr : it->second->bytes());
            }
            completion_wrapper around;
            if (wrapper_ && !p.request.cdb.empty() && p.request.cdb[0] == wrapped_operation_) around = wrapper_;
            lock.unlock();
            if (around) {
                around([&] { p.done(std::move(r)); });
            } else {
                p.done(std::move(r));
            }
            lock.lock();
        }
        if (!task_answers_.empty()) {
            auto [done, status] = std::move(task_answers_.front());
            task_answers_.pop_front();
            lock.unlock();
            done(status);
            lock.lock();
        }
        if (stopping_ && queue_.empty() && task_answers_.empty()) return;
    }
}

scsi_result ram_disk_backend::execute(const scsi_request& r, std::uint8_t* disk) {
    if (r.lun != 0) {
        scsi_result none;
        none.srb_status = srb(srb_status::invalid_lun);
        return none;
    }
    return run_ram_disk_command(r.cdb, r.data_out, r.data_in_length, disk);
}

}  // namespace ostrel::iscsi::testing
