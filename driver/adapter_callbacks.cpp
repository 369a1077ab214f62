// The adapter's Storport callbacks: HwFindAdapter, HwInitialize and its
// passive routine, HwResetBus, HwAdapterControl, HwFreeAdapterResources.
#include "driver/adapter.h"
#include "driver/driver_routines.h"

namespace ostrel {

namespace {

constexpr KPRIORITY adapter_worker_priority = 8;
constexpr USHORT minimum_link_length = sizeof(WCHAR);  // shorter: registration failed or nothing was copied

// What the adapter tells Storport about itself; the rest of ConfigInfo stays
// as Storport filled it.
VOID describe_adapter(PPORT_CONFIGURATION_INFORMATION config) {
    config->MaximumTransferLength = 0xFFFFFFFF;  // no limit of the adapter's own
    config->NumberOfPhysicalBreaks = 0x1FF9;
    config->AlignmentMask = 3;
    config->NumberOfBuses = 1;
    config->ScatterGather = TRUE;
    config->CachesData = TRUE;
    config->MaximumNumberOfTargets = max_targets;
    config->MaximumNumberOfLogicalUnits = 1;
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    config->VirtualDevice = TRUE;
    config->FeatureSupport |= STOR_ADAPTER_FEATURE_STOP_UNIT_DURING_POWER_DOWN;
    if (config->Dma64BitAddresses == SCSI_DMA64_SYSTEM_SUPPORTS_64)
        config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
}

VOID register_interface(miniport_adapter* adapter, PVOID physical_device) {
    UNICODE_STRING registered{};
    IoRegisterDeviceInterface(static_cast<PDEVICE_OBJECT>(physical_device), &adapter->interface_guid, nullptr,
                              &registered);
    adapter->keep_interface_link(registered);
    if (registered.Buffer) RtlFreeUnicodeString(&registered);
}

BOOLEAN passive_initialize(PVOID DeviceExtension) {
    return TRUE;
}

}  // namespace

ULONG HwFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PVOID LowerDevice,
                    PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again) {
    describe_adapter(ConfigInfo);

    auto* adapter = new (DeviceExtension) miniport_adapter();
    if (!adapter->worker.start(run_adapter_request, adapter, adapter_worker_priority)) {
        adapter->~miniport_adapter();
        return SP_RETURN_NOT_FOUND;
    }

    // HwContext is the adapter's physical device object. Only the link's
    // length tells whether registration worked.
    register_interface(adapter, HwContext);
    if (adapter->interface_link.Length < minimum_link_length) {
        adapter->~miniport_adapter();
        return SP_RETURN_NOT_FOUND;
    }

    // From here on the serving program can find and open the adapter.
    IoSetDeviceInterfaceState(&adapter->interface_link, TRUE);
    if (!NT_SUCCESS(adapter->start())) {
        IoSetDeviceInterfaceState(&adapter->interface_link, FALSE);
        adapter->~miniport_adapter();
        return SP_RETURN_NOT_FOUND;
    }

    adapter->started = TRUE;
    return SP_RETURN_FOUND;
}

BOOLEAN HwInitialize(PVOID DeviceExtension) {
    return StorPortEnablePassiveInitialization(DeviceExtension, passive_initialize);
}

BOOLEAN HwResetBus(PVOID DeviceExtension, ULONG PathId) {
    return TRUE;  // no bus of its own to reset
}

SCSI_ADAPTER_CONTROL_STATUS HwAdapterControl(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                             PVOID Parameters) {
    switch (ControlType) {
    case ScsiQuerySupportedControlTypes: {
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
        for (ULONG type = 0; type < list->MaxControlType; ++type)
            list->SupportedTypeList[type] =
                type == ScsiQuerySupportedControlTypes || type == ScsiStopAdapter || type == ScsiRestartAdapter;
        return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
    case ScsiRestartAdapter: return ScsiAdapterControlSuccess;
    default: return ScsiAdapterControlUnsuccessful;
    }
}

VOID HwFreeAdapterResources(PVOID DeviceExtension) {
    auto* adapter = miniport_adapter::from_extension(DeviceExtension);
    adapter->stop();
    if (adapter->interface_link.Length >= minimum_link_length)
        IoSetDeviceInterfaceState(&adapter->interface_link, FALSE);
    // The adapter worker runs what is still queued (a SHUTDOWN may still
    // stop the adapter) and its thread ends here, while the adapter is
    // whole: inside the destructor its members and base would already be
    // gone.
    adapter->worker.stop();
    adapter->~miniport_adapter();
}

}  // namespace ostrel
