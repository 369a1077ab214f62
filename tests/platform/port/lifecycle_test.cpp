// Loading, registration checks, the driver's hooks around the port's
// routines, an adapter's life from HwFindAdapter to HwFreeAdapterResources,
// and the leak check at unload.
#include "tests/platform/port/port_fixture.h"

namespace ostrel::platform::testing {
namespace {

using test_miniport::record;
using test_miniport::settings;

class lifecycle : public port_fixture {};

TEST_F(lifecycle, registration_installs_the_ports_routines_that_the_driver_wraps) {
    host = std::make_unique<ostrel::port::port_host>(quiet_host());
    ASSERT_EQ(host->load(test_miniport::driver_entry), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = host->driver_object();
    ASSERT_NE(host->registration(), nullptr);
    EXPECT_EQ(host->registration()->SrbExtensionSize, test_miniport::srb_extension_size);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        EXPECT_NE(driver->MajorFunction[major], ostrel::kernel::control::invalid_device_request) << int(major);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], ostrel::kernel::control::invalid_device_request);
    host->unload();
    EXPECT_EQ(record().unload_wrapper_calls, 1);
    EXPECT_EQ(host->port_unload_calls(), 1u);  // the driver's wrapper called through
}

TEST_F(lifecycle, a_registration_of_the_wrong_size_is_refused) {
    settings().init_data_size = sizeof(VIRTUAL_HW_INITIALIZATION_DATA) - 8;
    host = std::make_unique<ostrel::port::port_host>(quiet_host());
    EXPECT_EQ(host->load(test_miniport::driver_entry), STATUS_REVISION_MISMATCH);
    EXPECT_FALSE(host->loaded());
}

TEST_F(lifecycle, find_adapter_gets_the_configuration_storport_fills_in) {
    start();
    auto& log = record();
    auto info = host->adapter(adapter);
    EXPECT_EQ(log.find_irql, PASSIVE_LEVEL);
    EXPECT_EQ(log.hw_context, info.physical_device);
    EXPECT_EQ(log.lower_device, info.physical_device);
    EXPECT_TRUE(log.extension_zeroed);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.device_extension) % 16, 0u);
    const auto& seen = log.config_seen;
    EXPECT_EQ(seen.Length, sizeof(PORT_CONFIGURATION_INFORMATION));
    EXPECT_EQ(seen.Dma64BitAddresses, SCSI_DMA64_SYSTEM_SUPPORTS_64);
    EXPECT_EQ(seen.SrbExtensionSize, test_miniport::srb_extension_size);
    EXPECT_EQ(seen.DeviceExtensionSize, log.extension_size_seen);
    EXPECT_EQ(seen.MapBuffers, STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE);
    EXPECT_EQ(seen.SrbType, SRB_TYPE_STORAGE_REQUEST_BLOCK);
    EXPECT_EQ(seen.AddressType, STORAGE_ADDRESS_TYPE_BTL8);
    EXPECT_EQ(seen.SynchronizationModel, StorSynchronizeHalfDuplex);
    EXPECT_EQ(seen.MaximumTransferLength, SP_UNINITIALIZED_VALUE);
    EXPECT_TRUE(seen.TaggedQueuing);
    // What the miniport set is what the port keeps.
    EXPECT_EQ(info.config.Dma64BitAddresses, SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED);
    EXPECT_EQ(info.config.SynchronizationModel, StorSynchronizeFullDuplex);
    EXPECT_TRUE(info.config.VirtualDevice);
}

TEST_F(lifecycle, initialization_runs_at_its_levels_and_queries_control_types_first) {
    start();
    auto& log = record();
    EXPECT_EQ(log.initialize_irql, DISPATCH_LEVEL);
    EXPECT_EQ(log.passive_irql, PASSIVE_LEVEL);
    EXPECT_TRUE(host->adapter(adapter).passive_initialization);
    ASSERT_FALSE(log.controls.empty());
    EXPECT_EQ(log.controls.front(), ScsiQuerySupportedControlTypes);
    auto supported = host->adapter(adapter).supported_controls;
    ASSERT_GT(supported.size(), size_t(ScsiRestartAdapter));
    EXPECT_TRUE(supported[ScsiStopAdapter]);
    EXPECT_FALSE(supported[ScsiSetBootConfig]);
}

struct removal_case {
    const char* name;
    bool supports_controls;
    bool expect_stop;
};

class adapter_removal : public port_fixture, public ::testing::WithParamInterface<removal_case> {};

TEST_P(adapter_removal, stops_when_supported_then_frees_resources_and_withdraws_the_interface) {
    settings().adapter_control = GetParam().supports_controls;
    settings().defer_completions = true;  // the adapter has a worker thread to end
    std::vector<ostrel::kernel::control::interface_event> events;
    int observer = ostrel::kernel::control::add_interface_observer([&](const auto& event) { events.push_back(event); });
    start();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].enabled);
    EXPECT_EQ(events[0].physical_device, host->adapter(adapter).physical_device);
    EXPECT_EQ(ostrel::kernel::control::enabled_interfaces(test_miniport::interface_class).size(), 1u);

    host->remove_adapter(adapter);
    ostrel::kernel::control::remove_interface_observer(observer);
    auto& log = record();
    bool stopped = std::find(log.controls.begin(), log.controls.end(), ScsiStopAdapter) != log.controls.end();
    EXPECT_EQ(stopped, GetParam().expect_stop);
    EXPECT_EQ(log.free_calls, 1);
    EXPECT_EQ(log.free_irql, PASSIVE_LEVEL);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].enabled);
    EXPECT_TRUE(host->adapters().empty());
    EXPECT_THROW(host->adapter(adapter), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(control, adapter_removal,
                         ::testing::Values(removal_case{"supported", true, true},
                                         removal_case{"unsupported", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct refusal_case {
    const char* name;
    bool find, initialize;
    int expected_free_calls;
};

class adapter_refusal : public port_fixture, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(adapter_refusal, a_declined_adapter_is_not_added) {
    settings().find_adapter = GetParam().find;
    settings().initialize = GetParam().initialize;
    host = std::make_unique<ostrel::port::port_host>(quiet_host());
    ASSERT_EQ(host->load(test_miniport::driver_entry), STATUS_SUCCESS);
    EXPECT_FALSE(host->add_adapter().has_value());
    EXPECT_TRUE(host->adapters().empty());
    EXPECT_EQ(record().free_calls, GetParam().expected_free_calls);
}

INSTANTIATE_TEST_SUITE_P(stage, adapter_refusal,
                         ::testing::Values(refusal_case{"find_adapter", false, true, 0},
                                         refusal_case{"initialize", true, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(lifecycle, interface_observers_learn_which_adapter_enabled_and_disabled_its_interface) {
    host = std::make_unique<ostrel::port::port_host>(quiet_host());
    std::vector<std::pair<ostrel::port::adapter_id, bool>> seen;
    int observer = host->add_interface_observer([&](ostrel::port::adapter_id id, const ostrel::kernel::control::interface_event& event) {
        EXPECT_EQ(std::memcmp(&event.interface_class, &test_miniport::interface_class, sizeof(GUID)), 0);
        seen.emplace_back(id, event.enabled);
    });
    ASSERT_EQ(host->load(test_miniport::driver_entry), STATUS_SUCCESS);
    auto first = host->add_adapter();
    auto second = host->add_adapter();
    ASSERT_TRUE(first && second);
    host->remove_adapter(*first);
    host->remove_interface_observer(observer);
    using event = std::pair<ostrel::port::adapter_id, bool>;
    EXPECT_EQ(seen, (std::vector<event>{{*first, true}, {*second, true}, {*first, false}}));
}

TEST_F(lifecycle, a_load_adds_an_adapter_per_device_node) {
    auto options = quiet_host();
    options.device_nodes = 2;
    host = std::make_unique<ostrel::port::port_host>(options);
    ASSERT_EQ(host->load(test_miniport::driver_entry), STATUS_SUCCESS);
    EXPECT_EQ(host->adapters().size(), 2u);
    EXPECT_EQ(record().free_calls, 0);
}

TEST_F(lifecycle, adapters_come_and_go_at_run_time) {
    start();
    auto second = host->add_adapter();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, adapter);
    EXPECT_NE(host->adapter(*second).physical_device, host->adapter(adapter).physical_device);
    EXPECT_EQ(ostrel::kernel::control::enabled_interfaces(test_miniport::interface_class).size(), 2u);
    host->remove_adapter(adapter);
    EXPECT_EQ(host->adapters(), std::vector<ostrel::port::adapter_id>{*second});
    auto result = host->execute(*second, command({0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(lifecycle, pool_left_at_unload_is_a_bug_check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings().leak_pool = true;
    EXPECT_DEATH(
        {
            start();
            host->unload();
        },
        "pool still allocated after the driver unloaded \\(1 block\\):.*'TMst' 96 bytes");
}

TEST_F(lifecycle, an_unload_without_leaks_passes_the_check) {
    start();
    host->unload();  // a leak would abort here
    EXPECT_FALSE(host->loaded());
    EXPECT_EQ(ostrel::kernel::control::system_threads_running(), 0u);
}

}  // namespace
}  // namespace ostrel::platform::testing
