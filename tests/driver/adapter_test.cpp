// Registration with Storport and the adapter's life: what DriverEntry
// registers, what HwFindAdapter tells Storport, the device interface, the
// adapter controls, HwFindAdapter when a resource runs out, and unloading.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace ostrel::driver::testing {
namespace {

class registration : public loaded_driver {};

TEST_F(registration, RegistersAsAVirtualMiniportForBothBlockForms) {
    const VIRTUAL_HW_INITIALIZATION_DATA* data = host.registration();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->HwInitializationDataSize, sizeof(VIRTUAL_HW_INITIALIZATION_DATA));
    EXPECT_EQ(data->AdapterInterfaceType, Internal);
    EXPECT_EQ(data->DeviceExtensionSize, 296u);
    EXPECT_EQ(data->SpecificLuExtensionSize, 0u);
    EXPECT_EQ(data->SrbExtensionSize, 296u);
    EXPECT_EQ(data->NumberOfAccessRanges, 0u);
    EXPECT_EQ(data->MapBuffers, STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE);
    EXPECT_FALSE(data->NeedPhysicalAddresses);
    EXPECT_TRUE(data->TaggedQueuing);
    EXPECT_TRUE(data->AutoRequestSense);
    EXPECT_TRUE(data->MultipleRequestPerLu);
    EXPECT_FALSE(data->ReceiveEvent);
    EXPECT_EQ(data->FeatureSupport, ULONG{STOR_FEATURE_VIRTUAL_MINIPORT | STOR_FEATURE_DEVICE_NAME_NO_SUFFIX});
    EXPECT_EQ(data->SrbTypeFlags, ULONG{SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK | SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK});
    EXPECT_EQ(data->AddressTypeFlags, ULONG{ADDRESS_TYPE_FLAG_BTL8});
    for (const void* present : {(const void*)data->HwInitialize, (const void*)data->HwStartIo,
                                (const void*)data->HwFindAdapter, (const void*)data->HwResetBus,
                                (const void*)data->HwAdapterControl, (const void*)data->HwFreeAdapterResources,
                                (const void*)data->HwProcessServiceRequest, (const void*)data->HwCompleteServiceIrp})
        EXPECT_NE(present, nullptr);
    for (const void* absent : {(const void*)data->HwInterrupt, (const void*)data->HwDmaStarted,
                               (const void*)data->HwAdapterState, (const void*)data->HwBuildIo,
                               (const void*)data->HwInitializeTracing, (const void*)data->HwCleanupTracing,
                               (const void*)data->HwTracingEnabled, (const void*)data->HwUnitControl})
        EXPECT_EQ(absent, nullptr);
    EXPECT_TRUE(data->HwResetBus(nullptr, 0));
}

TEST_F(registration, HwFindAdapterDescribesTheAdapterAndEnablesItsInterface) {
    auto added = host.add_adapter();
    ASSERT_TRUE(added);
    ostrel::port::adapter_info info = host.adapter(*added);
    const PORT_CONFIGURATION_INFORMATION& config = info.config;
    EXPECT_EQ(config.MaximumTransferLength, 0xFFFFFFFFu);
    EXPECT_EQ(config.NumberOfPhysicalBreaks, 0x1FF9u);
    EXPECT_EQ(config.AlignmentMask, 3u);
    EXPECT_EQ(config.NumberOfBuses, 1);
    EXPECT_TRUE(config.ScatterGather);
    EXPECT_TRUE(config.CachesData);
    EXPECT_EQ(config.MaximumNumberOfTargets, 16);
    EXPECT_EQ(config.MaximumNumberOfLogicalUnits, 1);
    EXPECT_EQ(config.SynchronizationModel, StorSynchronizeFullDuplex);
    EXPECT_TRUE(config.VirtualDevice);
    EXPECT_TRUE(config.FeatureSupport & STOR_ADAPTER_FEATURE_STOP_UNIT_DURING_POWER_DOWN);
    EXPECT_TRUE(info.passive_initialization);

    // Query, Stop and Restart are supported, nothing else.
    ASSERT_GT(info.supported_controls.size(), size_t{ScsiRestartAdapter});
    for (size_t type = 0; type < info.supported_controls.size(); ++type)
        EXPECT_EQ(bool(info.supported_controls[type]),
                  type == ScsiQuerySupportedControlTypes || type == ScsiStopAdapter || type == ScsiRestartAdapter)
            << "control type " << type;

    auto interfaces = ostrel::kernel::control::enabled_interfaces(adapter_interface);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].physical_device, info.physical_device);

    host.remove_adapter(*added);
    EXPECT_TRUE(ostrel::kernel::control::enabled_interfaces(adapter_interface).empty());
}

TEST_F(registration, AdapterControlsOtherThanTheThreeAreRefused) {
    auto added = host.add_adapter();
    ASSERT_TRUE(added);
    PVOID extension = host.adapter(*added).device_extension;
    const VIRTUAL_HW_INITIALIZATION_DATA* data = host.registration();
    EXPECT_EQ(data->HwAdapterControl(extension, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(data->HwAdapterControl(extension, ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(data->HwAdapterControl(extension, ScsiSetRunningConfig, nullptr), ScsiAdapterControlUnsuccessful);
    EXPECT_EQ(data->HwAdapterControl(extension, ScsiAdapterPower, nullptr), ScsiAdapterControlUnsuccessful);
}

// Dma64BitAddresses is raised to full 64-bit support only when the system
// offers 64-bit addresses; the host passes what Storport would.
TEST_F(registration, FullDma64OnlyWhenTheSystemSupportsIt) {
    const VIRTUAL_HW_INITIALIZATION_DATA* data = host.registration();
    for (UCHAR incoming : {UCHAR{SCSI_DMA64_SYSTEM_SUPPORTS_64}, UCHAR{0}, UCHAR{SCSI_DMA64_MINIPORT_SUPPORTED}}) {
        PORT_CONFIGURATION_INFORMATION config{};
        config.Length = sizeof(config);
        config.Dma64BitAddresses = incoming;
        config.FeatureSupport = STOR_ADAPTER_FEATURE_ABORT_COMMAND;
        auto extension = std::make_unique<std::aligned_storage_t<296, 16>>();
        BOOLEAN again = FALSE;
        // A fault makes HwFindAdapter stop right after describing the adapter,
        // so no adapter object is left in this unregistered extension.
        ostrel::kernel::control::fail_thread_creation(1);
        EXPECT_EQ(data->HwFindAdapter(extension.get(), nullptr, nullptr, nullptr, nullptr, &config, &again),
                  ULONG{SP_RETURN_NOT_FOUND});
        EXPECT_EQ(config.Dma64BitAddresses,
                  incoming == SCSI_DMA64_SYSTEM_SUPPORTS_64 ? UCHAR{SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED} : incoming);
        EXPECT_EQ(config.FeatureSupport,
                  ULONG{STOR_ADAPTER_FEATURE_ABORT_COMMAND | STOR_ADAPTER_FEATURE_STOP_UNIT_DURING_POWER_DOWN});
    }
}

// ---- HwFindAdapter when a resource runs out ----

struct find_fault {
    const char* name;
    void (*inject)();
};

const find_fault find_faults[] = {
    {"worker_thread", [] { ostrel::kernel::control::fail_thread_creation(1); }},
    {"worker_stop_state", [] { ostrel::kernel::control::fail_pool_allocation(1, driver_pool_tag); }},
    {"worker_start_block", [] { ostrel::kernel::control::fail_pool_allocation(2, driver_pool_tag); }},
    {"interface_registration", [] { ostrel::kernel::control::fail_interface_registration(1); }},
    {"interface_link_copy", [] { ostrel::kernel::control::fail_pool_allocation(3, driver_pool_tag); }},
};

class find_adapter_without_resources : public loaded_driver, public ::testing::WithParamInterface<find_fault> {};

TEST_P(find_adapter_without_resources, DeclinesTheAdapterAndLeavesNothing) {
    GetParam().inject();
    EXPECT_FALSE(host.add_adapter().has_value());
    ostrel::kernel::control::clear_faults();

    EXPECT_EQ(driver_pool_blocks(), 0u);
    ostrel::kernel::control::reap_system_threads();
    EXPECT_EQ(ostrel::kernel::control::system_threads_running(), 0u);
    EXPECT_TRUE(ostrel::kernel::control::enabled_interfaces(adapter_interface).empty());

    // The next device node gets an adapter.
    auto added = host.add_adapter();
    ASSERT_TRUE(added);
    serving_program program(host, *added);
    EXPECT_EQ(program.attach(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(faults, find_adapter_without_resources, ::testing::ValuesIn(find_faults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- unloading ----

TEST(unloading, CallsThePortsUnloadOnceAndLeavesNoPool) {
    port_host host(quiet_host());
    ASSERT_EQ(host.load(DriverEntry), STATUS_SUCCESS);
    auto added = host.add_adapter();
    ASSERT_TRUE(added);
    {
        serving_program program(host, *added);
        ASSERT_EQ(program.attach(), STATUS_SUCCESS);
    }
    host.remove_adapter(*added);
    host.unload();  // bug-checks on pool or threads left
    EXPECT_EQ(host.port_unload_calls(), 1u);
    EXPECT_EQ(driver_pool_blocks(), 0u);
}

}  // namespace
}  // namespace ostrel::driver::testing
