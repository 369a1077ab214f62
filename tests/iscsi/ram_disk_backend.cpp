#include "tests/iscsi/ram_disk_backend.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/iscsi/byte_order.h"
#include "host/iscsi/completion_mapping.h"
#include "host/iscsi/scsi_codes.h"

namespace ostrel::iscsi::testing {
namespace {

constexpr std::size_t disk_bytes = std::size_t{ram_disk_backend::block_size} * ram_disk_backend::block_count;

// Operation codes the fake answers.
enum : std::uint8_t {
    op_test_unit_ready = 0x00,
    op_inquiry = 0x12,
    op_mode_sense6 = 0x1a,
    op_read_capacity10 = 0x25,
    op_read10 = 0x28,
    op_write10 = 0x2a,
    op_read16 = 0x88,
    op_write16 = 0x8a,
    op_service_action_in16 = 0x9e,
    op_report_luns = 0xa0,
};
constexpr std::uint8_t sa_read_capacity16 = 0x10;

constexpr sense_code invalid_opcode{0x05, 0x20, 0x00};
constexpr sense_code lba_out_of_range{0x05, 0x21, 0x00};

std::uint8_t srb(srb_status s) { return static_cast<std::uint8_t>(s); }

scsi_result good(std::vector<std::uint8_t> data, std::uint32_t asked) {
    scsi_result r;
    r.srb_status = srb(srb_status::success);
    if (data.size() > asked) data.resize(asked);
    r.residual = asked - static_cast<std::uint32_t>(data.size());
    if (r.residual) r.srb_status = srb(srb_status::data_overrun);
    r.data_in = std::move(data);
    return r;
}

// CHECK CONDITION the way the driver completes it: SRB_STATUS_ERROR with
// autosense valid, ScsiStatus CHECK CONDITION.
scsi_result check_condition(sense_code code) {
    scsi_result r;
    r.srb_status = srb(srb_status::error) | srb_status_autosense_valid;
    r.scsi_status = static_cast<std::uint8_t>(scsi_status::check_condition);
    r.sense = fixed_format_sense(code);
    return r;
}

scsi_result inquiry(const std::vector<std::uint8_t>& cdb, std::uint32_t asked) {
    const bool evpd = cdb[1] & 1;
    const std::uint8_t page = cdb[2];
    std::vector<std::uint8_t> d;
    if (!evpd) {
        d.assign(36, 0);
        d[2] = 0x06;  // SPC-4
        d[3] = 0x02;  // response data format
        d[4] = 36 - 5;
        std::memcpy(&d[8], "OSTREL  ", 8);
        std::memcpy(&d[16], "RAM DISK        ", 16);
        std::memcpy(&d[32], "0001", 4);
    } else if (page == 0x00) {
        d = {0, 0x00, 0, 3, 0x00, 0x80, 0xb0};
    } else if (page == 0x80) {
        d = {0, 0x80, 0, 8, 'F', 'A', 'K', 'E', '0', '0', '0', '1'};
    } else if (page == 0xb0) {
        d.assign(64, 0);
        d[1] = 0xb0;
        store_be16(&d[2], 60);
        store_be32(&d[8], 2048);  // maximum transfer length in blocks: 8 MiB
    } else {
        return check_condition(sense_invalid_field_in_cdb);
    }
    return good(std::move(d), std::min<std::uint32_t>(asked, load_be16(&cdb[3])));
}

}  // namespace

ram_disk_backend::disk_memory::~disk_memory() {
    if (bytes) ::munmap(bytes, size);
}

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
        if (!m) {
            m = std::make_unique<disk_memory>();
            // Untouched pages cost nothing: only what a test writes is memory.
            void* p = ::mmap(nullptr, disk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) throw std::runtime_error("no memory for a RAM disk");
            m->bytes = static_cast<std::uint8_t*>(p);
            m->size = disk_bytes;
        }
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
    const std::uint8_t* base = disks_.at(disk)->bytes + lba * block_size;
    return {base, base + std::size_t{blocks} * block_size};
}

void ram_disk_backend::fill(disk_address disk, std::uint64_t lba, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    std::memcpy(disks_.at(disk)->bytes + lba * block_size, bytes.data(), bytes.size());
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
                r = execute(p.request, it == disks_.end() ? nullptr : it->second->bytes);
            }
            lock.unlock();
            p.done(std::move(r));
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
    const auto& cdb = r.cdb;
    const std::uint32_t asked = r.data_in_length;
    switch (cdb[0]) {
    case op_test_unit_ready:
        return good({}, 0);
    case op_inquiry:
        return inquiry(cdb, asked);
    case op_mode_sense6: {
        // Header only: no block descriptor, no pages beyond what was asked.
        std::vector<std::uint8_t> d{3, 0, 0, 0};
        return good(std::move(d), std::min<std::uint32_t>(asked, cdb[4]));
    }
    case op_read_capacity10: {
        std::vector<std::uint8_t> d(8);
        store_be32(&d[0], block_count - 1);
        store_be32(&d[4], block_size);
        return good(std::move(d), asked);
    }
    case op_service_action_in16: {
        if ((cdb[1] & 0x1f) != sa_read_capacity16) return check_condition(invalid_opcode);
        std::vector<std::uint8_t> d(32);
        store_be64(&d[0], block_count - 1);
        store_be32(&d[8], block_size);
        return good(std::move(d), std::min<std::uint32_t>(asked, load_be32(&cdb[10])));
    }
    case op_report_luns: {
        std::vector<std::uint8_t> d(16);
        store_be32(&d[0], 8);  // one LUN entry, LUN 0
        return good(std::move(d), std::min<std::uint32_t>(asked, load_be32(&cdb[6])));
    }
    case op_read10:
    case op_read16:
    case op_write10:
    case op_write16: {
        const bool sixteen = cdb[0] == op_read16 || cdb[0] == op_write16;
        const bool write = cdb[0] == op_write10 || cdb[0] == op_write16;
        const std::uint64_t lba = sixteen ? load_be64(&cdb[2]) : load_be32(&cdb[2]);
        const std::uint32_t count = sixteen ? load_be32(&cdb[10]) : load_be16(&cdb[7]);
        // A transfer may end exactly at the last block.
        if (lba > block_count || count > block_count - lba) return check_condition(lba_out_of_range);
        const std::size_t bytes = std::size_t{count} * block_size;
        std::uint8_t* at = disk + lba * block_size;
        if (write) {
            const std::size_t given = std::min(bytes, r.data_out.size());
            std::memcpy(at, r.data_out.data(), given);
            scsi_result w;
            w.srb_status = srb(srb_status::success);
            w.residual = static_cast<std::uint32_t>(r.data_out.size() - given);
            return w;
        }
        scsi_result rd;
        rd.srb_status = srb(srb_status::success);
        const std::size_t given = std::min<std::size_t>(bytes, asked);
        rd.data_in.assign(at, at + given);
        if (bytes > asked) {
            rd.overflow = true;
            rd.residual = static_cast<std::uint32_t>(bytes - asked);
        } else {
            rd.residual = static_cast<std::uint32_t>(asked - bytes);
        }
        return rd;
    }
    default:
        return check_condition(invalid_opcode);
    }
}

}  // namespace ostrel::iscsi::testing
