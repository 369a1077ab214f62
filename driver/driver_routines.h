// The routines the driver registers with Storport, and the hooks it puts on
// its driver object. Defined in the file of each concern.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

// adapter_callbacks.cpp
ULONG HwFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PVOID LowerDevice,
                    PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
BOOLEAN HwInitialize(PVOID DeviceExtension);
BOOLEAN HwResetBus(PVOID DeviceExtension, ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS HwAdapterControl(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                             PVOID Parameters);
VOID HwFreeAdapterResources(PVOID DeviceExtension);

// start_io.cpp
BOOLEAN HwStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// The adapter worker's callback: runs one adapter-level request.
VOID run_adapter_request(PLIST_ENTRY item, PVOID adapter);

// service_request.cpp
VOID HwProcessServiceRequest(PVOID DeviceExtension, PVOID Irp);
VOID HwCompleteServiceIrp(PVOID DeviceExtension);

}  // namespace ostrel
