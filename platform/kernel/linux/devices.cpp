// Device objects and MDLs. A device's extension follows the object in one
// allocation, 16-byte aligned, zeroed, as IoCreateDevice gives it.
#include <cstdlib>
#include <cstring>

#include "platform/kernel/linux/kernel_internal.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

namespace {
constexpr size_t extension_alignment = 16;
constexpr size_t extension_offset = (sizeof(DEVICE_OBJECT) + extension_alignment - 1) & ~(extension_alignment - 1);
}  // namespace

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING,
                                         DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN,
                                         PDEVICE_OBJECT* DeviceObject) {
    auto* memory = static_cast<unsigned char*>(std::calloc(1, extension_offset + DeviceExtensionSize));
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(memory);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(extension_offset + DeviceExtensionSize);
    device->ReferenceCount = 0;
    device->DriverObject = DriverObject;
    device->DeviceExtension = DeviceExtensionSize ? memory + extension_offset : nullptr;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
    if (*link) *link = DeviceObject->NextDevice;
    std::free(DeviceObject);
}

extern "C" PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN, BOOLEAN, PIRP Irp) {
    auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
    if (!mdl) return nullptr;
    mdl->Size = sizeof(MDL);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp && !Irp->MdlAddress) Irp->MdlAddress = mdl;
    return mdl;
}

extern "C" VOID NTAPI IoFreeMdl(PMDL Mdl) {
    std::free(Mdl);
}

extern "C" VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

extern "C" VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION) {
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

extern "C" VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE, MEMORY_CACHING_TYPE,
                                                    PVOID, ULONG BugCheckOnFailure, ULONG) {
    auto& self = current_thread();
    if (self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "mapping an MDL above DISPATCH_LEVEL",
                  "MmMapLockedPagesSpecifyCache", KERNEL_CALLER());
    if (!(MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        violation(ostrel::kernel::control::driver_verifier_detected_violation, reinterpret_cast<ULONG_PTR>(MemoryDescriptorList),
                  "mapping an MDL whose pages are not locked", "MmMapLockedPagesSpecifyCache", KERNEL_CALLER());
    if (ostrel::kernel::detail::consume_fault(ostrel::kernel::detail::fault_point::mdl_mapping)) {
        if (BugCheckOnFailure)
            violation(ostrel::kernel::control::no_more_system_ptes, reinterpret_cast<ULONG_PTR>(MemoryDescriptorList),
                      "an MDL could not be mapped and the caller asked for a bug check on failure",
                      "MmMapLockedPagesSpecifyCache", KERNEL_CALLER());
        return nullptr;
    }
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return MemoryDescriptorList->MappedSystemVa;
}

extern "C" VOID NTAPI MmUnmapLockedPages(PVOID, PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}
