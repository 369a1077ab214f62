// DriverEntry: registration with Storport as a virtual miniport, and the two
// hooks on the driver object (the cleanup hook that ends a closing handle's
// client, and the unload wrapper).
#include "driver/driver_routines.h"
#include "driver/ostrel_driver.h"
#include "driver/adapter.h"
#include "driver/srb_extension.h"
#include "protocol/ostrel_protocol.h"

namespace ostrel {

namespace {

// Driver-wide values, written once in DriverEntry before Storport can call
// the driver, and only read afterwards.
struct driver_state {
    PDRIVER_OBJECT driver_object;
    PDRIVER_DISPATCH port_cleanup;  // Storport's own IRP_MJ_CLEANUP routine
    PDRIVER_UNLOAD port_unload;     // Storport's own DriverUnload routine
};
constinit driver_state driver = {nullptr, nullptr, nullptr};

VOID fill_registration(VIRTUAL_HW_INITIALIZATION_DATA& registration) {
    registration.HwInitializationDataSize = sizeof(VIRTUAL_HW_INITIALIZATION_DATA);
    registration.AdapterInterfaceType = Internal;
    registration.HwInitialize = HwInitialize;
    registration.HwStartIo = HwStartIo;
    registration.HwFindAdapter = HwFindAdapter;
    registration.HwResetBus = HwResetBus;
    registration.DeviceExtensionSize = device_extension_size;
    registration.SpecificLuExtensionSize = 0;
    registration.SrbExtensionSize = srb_extension_size;
    registration.NumberOfAccessRanges = 0;
    registration.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;  // every buffer has a system address
    registration.NeedPhysicalAddresses = FALSE;
    registration.TaggedQueuing = TRUE;
    registration.AutoRequestSense = TRUE;
    registration.MultipleRequestPerLu = TRUE;
    registration.ReceiveEvent = FALSE;
    registration.HwAdapterControl = HwAdapterControl;
    registration.HwFreeAdapterResources = HwFreeAdapterResources;
    registration.HwProcessServiceRequest = HwProcessServiceRequest;
    registration.HwCompleteServiceIrp = HwCompleteServiceIrp;
    registration.FeatureSupport = STOR_FEATURE_VIRTUAL_MINIPORT | STOR_FEATURE_DEVICE_NAME_NO_SUFFIX;
    // Both request-block forms arrive; srb_view reads either.
    registration.SrbTypeFlags = SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK | SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    registration.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
}

// The last handle to a file object was closed. The driver keys clients by
// file object, so it sends itself a detach naming exactly that file object,
// waits for it, then lets Storport clean up as usual. A handle that never
// attached gets STATUS_DEVICE_NOT_CONNECTED, which is fine; when no IRP can
// be built, the client lives on until the adapter stops.
NTSTATUS cleanup_hook(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT closing_file = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    ostrel_protocol::client_request request{};
    request.operation = ostrel_protocol::detach;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP detach_irp = IoBuildDeviceIoControlRequest(ostrel_protocol::service_ioctl, DeviceObject, &request,
                                                    sizeof(request), nullptr, 0, FALSE, &done, &io_status);
    if (detach_irp) {
        IoGetNextIrpStackLocation(detach_irp)->FileObject = closing_file;
        if (IofCallDriver(DeviceObject, detach_irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return driver.port_cleanup(DeviceObject, Irp);
}

VOID unload_wrapper(PDRIVER_OBJECT DriverObject) {
    driver.port_unload(DriverObject);
    // The driver's static objects would be destroyed here, last constructed
    // first; every one of them is constinit with a trivial destructor, so
    // there is nothing to run.
}

}  // namespace

}  // namespace ostrel

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    using namespace ostrel;
    // The constructors of the driver's static objects would run first. Every
    // driver-wide value is constinit, initialised at compile time, so there
    // is none to run.
    driver.driver_object = DriverObject;

    VIRTUAL_HW_INITIALIZATION_DATA registration{};
    fill_registration(registration);
    UNICODE_STRING registry_path = *RegistryPath;
    auto status =
        static_cast<NTSTATUS>(StorPortInitialize(DriverObject, &registry_path,
                                                 reinterpret_cast<PHW_INITIALIZATION_DATA>(&registration), nullptr));

    // Whatever StorPortInitialize returned: the cleanup routine is the one
    // Storport has just installed.
    driver.port_cleanup = DriverObject->MajorFunction[IRP_MJ_CLEANUP];
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = cleanup_hook;
    driver.port_unload = DriverObject->DriverUnload;
    if (driver.port_unload) DriverObject->DriverUnload = unload_wrapper;
    return status;
}
