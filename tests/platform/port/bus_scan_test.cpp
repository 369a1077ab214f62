// Bus changes and scans: a BusChangeDetected notification starts a scan on a
// host thread (or only counts, when automatic scans are off), the scan finds
// the targets the miniport answers, and observers hear of arrivals and
// departures.
#include <algorithm>

#include "tests/platform/port/port_fixture.h"

namespace ostrel::platform::testing {
namespace {

using test_miniport::record;
using test_miniport::settings;

std::vector<std::pair<int, int>> units(const std::vector<ostrel::port::disk_info>& disks) {
    std::vector<std::pair<int, int>> list;
    for (auto& disk : disks) list.emplace_back(disk.address.target, disk.address.lun);
    std::sort(list.begin(), list.end());
    return list;
}

class bus_scan : public port_fixture {
protected:
    void announce() {
        ostrel::port::file_id file = 0;
        ASSERT_EQ(host->open(adapter, file), STATUS_SUCCESS);
        host->ioctl(file, test_miniport::echo_ioctl, std::vector<uint8_t>{test_miniport::service_announce, 0, 0, 0}, 0);
        host->close(file);
    }
    void observe() {
        observer = host->add_disk_observer([this](const ostrel::port::disk_event& event) {
            std::lock_guard lock(events_mutex);
            events.push_back(event);
        });
    }
    std::vector<ostrel::port::disk_event> seen_events() {
        std::lock_guard lock(events_mutex);
        return events;
    }
    std::mutex events_mutex;
    std::vector<ostrel::port::disk_event> events;
    int observer = 0;
};

TEST_F(bus_scan, a_bus_change_starts_a_scan_that_finds_the_answering_targets) {
    settings().present_targets = {0, 3};
    auto options = quiet_host();
    options.automatic_rescan = true;
    start(options);
    ASSERT_TRUE(host->wait_rescan(adapter, 1, 10s));  // the scan of a newly started adapter
    EXPECT_EQ(units(host->disks(adapter)), (std::vector<std::pair<int, int>>{{0, 0}, {3, 0}}));
    auto disk = host->disks(adapter).front();
    EXPECT_EQ(disk.vendor, "OSTRTEST");
    EXPECT_EQ(disk.product, "Test miniport");
    EXPECT_EQ(disk.revision, "0001");
    EXPECT_EQ(disk.peripheral_type, 0);

    observe();
    settings().present_targets = {3, 5};
    uint32_t done = host->rescans_done(adapter);
    uint32_t changes = host->bus_changes(adapter);
    announce();
    EXPECT_EQ(host->bus_changes(adapter), changes + 1);
    ASSERT_TRUE(host->wait_rescan(adapter, done + 1, 10s));
    EXPECT_EQ(units(host->disks(adapter)), (std::vector<std::pair<int, int>>{{3, 0}, {5, 0}}));
    auto changed = seen_events();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_FALSE(changed[0].arrived);
    EXPECT_EQ(changed[0].disk.address.target, 0);
    EXPECT_TRUE(changed[1].arrived);
    EXPECT_EQ(changed[1].disk.address.target, 5);
    host->remove_disk_observer(observer);
}

TEST_F(bus_scan, the_scan_goes_through_the_ordinary_request_path) {
    settings().present_targets = {1};
    start();
    ASSERT_TRUE(host->wait_rescan(adapter, host->request_rescan(adapter), 10s));
    std::lock_guard lock(record().mutex);
    int inquiries = 0, report_luns = 0;
    for (auto& start : record().starts) {
        EXPECT_EQ(start.irql, DISPATCH_LEVEL);
        if (start.cdb.size() == 6 && start.cdb[0] == 0x12) ++inquiries;
        if (start.cdb.size() == 12 && start.cdb[0] == 0xA0) ++report_luns;
    }
    EXPECT_EQ(inquiries, 16);  // target ids 0 to 15
    EXPECT_EQ(report_luns, 1);  // only the present one
}

TEST_F(bus_scan, report_luns_adds_the_other_units_of_a_target) {
    settings().present_targets = {2};
    settings().extra_luns[2] = {1, 3};
    start();
    ASSERT_TRUE(host->wait_rescan(adapter, host->request_rescan(adapter), 10s));
    EXPECT_EQ(units(host->disks(adapter)), (std::vector<std::pair<int, int>>{{2, 0}, {2, 1}, {2, 3}}));
}

TEST_F(bus_scan, with_automatic_scans_off_a_bus_change_is_only_counted) {
    settings().present_targets = {0};
    start();  // automatic scans off
    uint32_t changes = host->bus_changes(adapter);
    announce();
    EXPECT_TRUE(host->wait_bus_change(adapter, changes, 10s));
    EXPECT_EQ(host->rescans_done(adapter), 0u);
    EXPECT_TRUE(host->disks(adapter).empty());
    ASSERT_TRUE(host->wait_rescan(adapter, host->request_rescan(adapter), 10s));
    EXPECT_EQ(units(host->disks(adapter)), (std::vector<std::pair<int, int>>{{0, 0}}));
}

TEST_F(bus_scan, removing_the_adapter_reports_its_disks_departed) {
    settings().present_targets = {4};
    start();
    ASSERT_TRUE(host->wait_rescan(adapter, host->request_rescan(adapter), 10s));
    observe();
    host->remove_adapter(adapter);
    auto departed = seen_events();
    ASSERT_EQ(departed.size(), 1u);
    EXPECT_FALSE(departed[0].arrived);
    EXPECT_EQ(departed[0].disk.address.target, 4);
    host->remove_disk_observer(observer);
}

}  // namespace
}  // namespace ostrel::platform::testing
