// Bus changes and scans. A BusChangeDetected notification only counts and
// wakes the scan thread (it never scans inside the notifying call); the scan
// sends INQUIRY and REPORT LUNS to target ids 0 to 15 on path 0 through the
// ordinary request path and updates the set of present disks.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/port/port_state.h"

namespace ostrel::port {
namespace {

// Keeps each adapter's list of present disks current: a scan probes the targets, compares the
// answers with the previous list and tells the disk observers what changed. Requests for a scan
// are a counter, scans_requested, raised by a bus change or by request_rescan. The scanner thread
// compares it with what it has already served, runs the scan and raises scans_done to match, which
// is what wait_rescan watches. The disk list is guarded by disks_mutex, which is not held while
// scan commands run.
constexpr UCHAR scanned_targets = 16;
constexpr UCHAR inquiry_opcode = 0x12;
constexpr UCHAR report_luns_opcode = 0xA0;
constexpr uint32_t inquiry_length = 36;             // standard INQUIRY data
constexpr uint32_t report_luns_length = 8 + 8 * 8;  // header and eight LUN entries
constexpr UCHAR peripheral_connected = 0;           // qualifier 000b

// Standard INQUIRY data fields (SPC-4, 6.4.2).
constexpr size_t inquiry_vendor = 8, inquiry_product = 16, inquiry_revision = 32, inquiry_end = 36;

// Cuts padding at the end only, so leading blanks stay. The caller must know that data holds at
// least "to" bytes, as inquire checks against inquiry_end.
std::string trimmed(const std::vector<uint8_t>& data, size_t from, size_t to) {
    std::string text(data.begin() + from, data.begin() + to);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// Identity is the address alone: different vendor or product strings at the same path, target and
// LUN are still the same unit and raise no event.
bool same_unit(const disk_info& a, const disk_info& b) {
    return a.address.path == b.address.path && a.address.target == b.address.target && a.address.lun == b.address.lun;
}

// One scan command through the ordinary request path; nullopt when the port
// refused it or it got no answer in time.
std::optional<scsi_result> scan_command(port_host::state& host, adapter_state& adapter, const scsi_request& request) {
    auto ticket =
        host.start(adapter, build_request(request, !host.extended_blocks(), host.registration.SrbExtensionSize), {});
    const scsi_result* result = ticket.wait_for(host.options.scan_command_timeout);
    if (!result || !result->started) return std::nullopt;
    // Returned by value, because the ticket that gave the pointer ends with this call.
    return *result;
}

// no_answer is kept apart from absent because scan drops an absent target but carries a silent one
// over from the previous list.
enum class probe { present, absent, no_answer };

// Fills disk only when the result is present.
probe inquire(port_host::state& host, adapter_state& adapter, scsi_address address, disk_info& disk) {
    scsi_request inquiry;
    inquiry.address = address;
    inquiry.cdb = {inquiry_opcode, 0, 0, 0, static_cast<uint8_t>(inquiry_length), 0};
    inquiry.data_in_length = inquiry_length;
    std::optional<scsi_result> result = scan_command(host, adapter, inquiry);
    if (!result) return probe::no_answer;
    // SRB_STATUS masks off the flag bits, so a success that carries flags still compares equal.
    // The check for empty data protects the read of byte 0 below.
    if (SRB_STATUS(result->srb_status) != SRB_STATUS_SUCCESS || result->scsi_status != 0 || result->data_in.empty())
        return probe::absent;
    // Byte 0 holds the qualifier in its top three bits and the device type in the low five: 0x7F
    // gives qualifier 3, so absent, while 0x05 gives qualifier 0 and type 5.
    if ((result->data_in[0] >> 5) != peripheral_connected) return probe::absent;
    disk.adapter = adapter.info.id;
    disk.address = address;
    disk.peripheral_type = result->data_in[0] & 0x1F;
    // A shorter answer still counts as present, but leaves the strings empty.
    if (result->data_in.size() >= inquiry_end) {
        disk.vendor = trimmed(result->data_in, inquiry_vendor, inquiry_product);
        disk.product = trimmed(result->data_in, inquiry_product, inquiry_revision);
        disk.revision = trimmed(result->data_in, inquiry_revision, inquiry_end);
    }
    return probe::present;
}

// The LUNs a target reports besides 0 (flat or peripheral addressing).
std::vector<UCHAR> other_luns(port_host::state& host, adapter_state& adapter, scsi_address address) {
    scsi_request report;
    report.address = address;
    // The allocation length is big-endian in bytes 6 to 9; 72 fits in the last of them.
    report.cdb = {report_luns_opcode, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(report_luns_length), 0, 0};
    report.data_in_length = report_luns_length;
    std::optional<scsi_result> result = scan_command(host, adapter, report);
    std::vector<UCHAR> luns;
    // A failed or unanswered command gives an empty list, so the scan goes on with LUN 0 alone.
    if (!result || SRB_STATUS(result->srb_status) != SRB_STATUS_SUCCESS || result->scsi_status != 0) return luns;
    const auto& data = result->data_in;
    if (data.size() < 8) return luns;
    // The header's big-endian count of entry bytes, without the header itself.
    size_t listed = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3];
    // Bounded by both the bytes received and the bytes listed: with listed 16, offsets 8 and 16
    // are read and 24 ends the loop, even if data is 72 bytes long.
    for (size_t at = 8; at + 8 <= data.size() && at < 8 + listed; at += 8) {
        // The top two bits are the addressing method and are masked off, so 0x40 0x03 and 0x00
        // 0x03 both give LUN 3.
        unsigned lun = ((data[at] & 0x3F) << 8) | data[at + 1];
        if (lun != 0 && lun < adapter.info.config.MaximumNumberOfLogicalUnits) luns.push_back(static_cast<UCHAR>(lun));
    }
    return luns;
}

}  // namespace

void note_bus_change(adapter_state& adapter) {
    adapter.bus_changes.bump();
    // The change is counted even with automatic rescans off, so wait_bus_change works either way.
    // The request is counted before the wake, so the woken thread finds it.
    if (adapter.host.options.automatic_rescan) {
        adapter.scans_requested.fetch_add(1, std::memory_order_acq_rel);
        adapter.host.scan_wake.bump();
    }
}

void port_host::state::scan(adapter_state& adapter) {
    std::vector<disk_info> previous;
    {
        std::lock_guard lock(adapter.disks_mutex);
        // The scanner still raises scans_done after this early return, so nobody waits for a scan
        // of a stopped adapter.
        if (adapter.phase.load() != adapter_phase::running) return;
        adapter.scanning = true;
        previous = adapter.disks;
    }
    std::vector<disk_info> found;
    for (UCHAR target = 0; target < scanned_targets; ++target) {
        scsi_address address{0, target, 0};
        disk_info disk;
        probe answer = inquire(*this, adapter, address, disk);
        if (answer == probe::no_answer) {
            // A target that does not answer in time keeps what it had.
            for (auto& old : previous)
                if (old.address.target == target) found.push_back(old);
            continue;
        }
        if (answer == probe::absent) continue;
        found.push_back(disk);
        for (UCHAR lun : other_luns(*this, adapter, address)) {
            disk_info unit;
            if (inquire(*this, adapter, {0, target, lun}, unit) == probe::present) found.push_back(unit);
        }
    }
    // Departures come first, then arrivals: a previous list of targets 0 and 1 and a new one of 1
    // and 2 give "0 gone", then "2 present".
    std::vector<disk_event> events;
    for (auto& old : previous)
        if (std::none_of(found.begin(), found.end(), [&](auto& now) { return same_unit(now, old); }))
            events.push_back({old, false});
    for (auto& now : found)
        if (std::none_of(previous.begin(), previous.end(), [&](auto& old) { return same_unit(now, old); }))
            events.push_back({now, true});
    {
        std::lock_guard lock(adapter.disks_mutex);
        // Checked again because the probing ran without the lock and the adapter may have left the
        // running phase meanwhile.
        if (adapter.phase.load() == adapter_phase::running)
            adapter.disks = found;
        else
            events.clear();  // removal reports the departures itself
        adapter.scanning = false;
    }
    adapter.scan_finished.notify_all();
    notify_disks(events);
}

void port_host::state::notify_disks(const std::vector<disk_event>& events) {
    if (events.empty()) return;
    // Observers run under this lock while the map is iterated, so an observer must not add or
    // remove observers from inside its call.
    std::lock_guard lock(observers_mutex);
    for (auto& event : events)
        for (auto& [id, observer] : disk_observers) observer(event);
}

void port_host::state::start_scanner() {
    stopping = false;
    scanner = std::thread([this] {
        std::map<adapter_id, uint32_t> served;  // scan requests handled, per adapter
        for (;;) {
            // Read before looking for work: a bump that comes after this read makes wait_past
            // below return at once, so no request is slept through.
            uint32_t wake = scan_wake.value();
            if (stopping.load()) return;
            std::vector<std::shared_ptr<adapter_state>> due;
            {
                std::lock_guard lock(mutex);
                for (auto& [id, adapter] : adapters)
                    if (adapter->scans_requested.load() != served[id]) due.push_back(adapter);
            }
            for (auto& adapter : due) {
                // Read before the scan starts. If it is 3 and a fourth request arrives during the
                // scan, scans_done rises only to 3 and the next round scans again.
                uint32_t requested = adapter->scans_requested.load();
                served[adapter->info.id] = requested;
                scan(*adapter);
                // One scan answers every request made before it started.
                while (adapter->scans_done.value() < requested) adapter->scans_done.bump();
            }
            if (due.empty()) scan_wake.wait_past(wake);
        }
    });
}

void port_host::state::stop_scanner() {
    if (!scanner.joinable()) return;
    // Set before the wake, so the woken thread sees it. A round of scans already under way
    // finishes first.
    stopping = true;
    scan_wake.bump();
    scanner.join();
}

uint32_t port_host::bus_changes(adapter_id adapter) const {
    return state_->find_adapter(adapter)->bus_changes.value();
}

bool port_host::wait_bus_change(adapter_id adapter, uint32_t seen, std::chrono::milliseconds timeout) const {
    return state_->find_adapter(adapter)->bus_changes.wait_past(seen, std::chrono::steady_clock::now() + timeout);
}

uint32_t port_host::request_rescan(adapter_id adapter) {
    auto record = state_->find_adapter(adapter);
    // fetch_add returns the old count: 4 gives ticket 5, and wait_rescan with 5 returns once
    // scans_done reaches 5.
    uint32_t ticket = record->scans_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
    state_->scan_wake.bump();
    return ticket;
}

uint32_t port_host::rescans_done(adapter_id adapter) const {
    return state_->find_adapter(adapter)->scans_done.value();
}

bool port_host::wait_rescan(adapter_id adapter, uint32_t done, std::chrono::milliseconds timeout) const {
    auto record = state_->find_adapter(adapter);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // One bump may not reach the wanted count, so it loops; the fixed deadline keeps repeated
    // waits within the one timeout.
    for (;;) {
        uint32_t now = record->scans_done.value();
        if (now >= done) return true;
        if (!record->scans_done.wait_past(now, deadline)) return false;
    }
}

std::vector<disk_info> port_host::disks(adapter_id adapter) const {
    auto record = state_->find_adapter(adapter);
    std::lock_guard lock(record->disks_mutex);
    return record->disks;
}

int port_host::add_disk_observer(std::function<void(const disk_event&)> observer) {
    std::lock_guard lock(state_->observers_mutex);
    int id = state_->next_observer++;
    state_->disk_observers[id] = std::move(observer);
    return id;
}

void port_host::remove_disk_observer(int id) {
    std::lock_guard lock(state_->observers_mutex);
    state_->disk_observers.erase(id);
}

}  // namespace ostrel::port
