#include "driver/service_buffers.h"

namespace ostrel {

namespace {

// The system address of a direct-I/O buffer. An MDL that is already mapped,
// or that describes non-paged pool, has one; any other is mapped here.
PVOID system_address(PMDL mdl) {
    if (!mdl) return nullptr;
    return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
}

}  // namespace

service_buffers buffers_of(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = stack->Parameters.DeviceIoControl;
    service_buffers buffers{};
    buffers.input_length = parameters.InputBufferLength;
    switch (METHOD_FROM_CTL_CODE(parameters.IoControlCode)) {
    case METHOD_BUFFERED:
        buffers.input = irp->AssociatedIrp.SystemBuffer;
        buffers.output = irp->AssociatedIrp.SystemBuffer;
        buffers.output_length = parameters.OutputBufferLength;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        buffers.input = irp->AssociatedIrp.SystemBuffer;
        buffers.output = system_address(irp->MdlAddress);
        if (buffers.output) {
            ULONG mapped = MmGetMdlByteCount(irp->MdlAddress);
            buffers.output_length = mapped < parameters.OutputBufferLength ? mapped : parameters.OutputBufferLength;
        }
        break;
    case METHOD_NEITHER:
        buffers.input = parameters.Type3InputBuffer;
        buffers.output = irp->UserBuffer;
        buffers.output_length = parameters.OutputBufferLength;
        break;
    }
    return buffers;
}

}  // namespace ostrel
