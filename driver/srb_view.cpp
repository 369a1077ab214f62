// Rebuilding the uniform view from a request block of either form.
#include "driver/srb_view.h"

#include "protocol/ostrel_protocol.h"

namespace ostrel {

namespace sinks {
constinit UCHAR byte_sink = 0;
constinit PVOID pointer_sink = nullptr;
constinit ULONG length_sink = 0;
}  // namespace sinks

namespace {

// Legacy functions that name a path, target and LUN.
constexpr UCHAR addressed_functions[] = {
    SRB_FUNCTION_EXECUTE_SCSI,       SRB_FUNCTION_SHUTDOWN,  SRB_FUNCTION_FLUSH,        SRB_FUNCTION_ABORT_COMMAND,
    SRB_FUNCTION_RELEASE_RECOVERY,   SRB_FUNCTION_RESET_BUS, SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_TERMINATE_IO,
    SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_FUNCTION_POWER,     SRB_FUNCTION_PNP,
};

bool is_addressed_function(ULONG function) {
    for (UCHAR addressed : addressed_functions)
        if (addressed == function) return true;
    return false;
}

constexpr ULONG no_function = 0xFFFFFFFF;

}  // namespace

void srb_view::reset() {
    cdb_ptr = nullptr;
    cdb_size = 0;
    flags_ptr = nullptr;
    out_buffer = nullptr;
    out_length_ptr = nullptr;
    in_buffer = nullptr;
    in_length_ptr = nullptr;
    srb_status_ptr = nullptr;
    scsi_status_ptr = &sinks::byte_sink;
    sense_buffer_ptr = &sinks::pointer_sink;
    sense_length_ptr = &sinks::byte_sink;
    system_status_ptr = nullptr;
    queue_tag8_ptr = nullptr;
    queue_tag32_ptr = nullptr;
    request_irp_ptr = nullptr;
    srb = nullptr;
    function = no_function;
    timeout_value = 0;
    srb_length = 0;
    queue_attribute = 0;
    power_state_ptr = nullptr;
    power_action_ptr = nullptr;
    pnp_action_ptr = nullptr;
    addressed = 0;
    port_ptr = nullptr;
    path_id_ptr = nullptr;
    target_id_ptr = nullptr;
    lun_ptr = nullptr;
}

void srb_view::rebuild(PVOID block) {
    reset();
    // Every block, even one whose extended header is not understood, must be
    // completed, and both forms keep SrbStatus in the same leading header.
    auto* header = static_cast<PSTORAGE_REQUEST_BLOCK_HEADER>(block);
    srb = block;
    srb_status_ptr = &header->SrbStatus;
    if (header->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK)
        from_extended(static_cast<PSTORAGE_REQUEST_BLOCK>(block));
    else
        from_legacy(static_cast<PSCSI_REQUEST_BLOCK>(block));
}

void srb_view::set_data_buffers(ULONG flags, PVOID data_buffer, PULONG transfer_length) {
    if (flags & SRB_FLAGS_DATA_OUT) {
        out_buffer = static_cast<PUCHAR>(data_buffer);
        out_length_ptr = transfer_length;
    } else {
        out_length_ptr = &sinks::length_sink;
    }
    if (flags & SRB_FLAGS_DATA_IN) {
        in_buffer = static_cast<PUCHAR>(data_buffer);
        in_length_ptr = transfer_length;
    } else {
        in_length_ptr = &sinks::length_sink;
    }
}

void srb_view::from_legacy(PSCSI_REQUEST_BLOCK block) {
    function = block->Function;
    flags_ptr = &block->SrbFlags;
    srb_status_ptr = &block->SrbStatus;
    timeout_value = block->TimeOutValue;
    srb_length = block->Length;
    request_irp_ptr = &block->OriginalRequest;

    if (function == SRB_FUNCTION_IO_CONTROL) {
        out_buffer = in_buffer = static_cast<PUCHAR>(block->DataBuffer);
        out_length_ptr = in_length_ptr = &block->DataTransferLength;
    } else {
        set_data_buffers(block->SrbFlags, block->DataBuffer, &block->DataTransferLength);
    }

    if (block->SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE) {
        queue_tag8_ptr = &block->QueueTag;
        queue_attribute = block->QueueAction;
    }

    bool adapter_request = false;
    if (function == SRB_FUNCTION_EXECUTE_SCSI) {
        cdb_ptr = block->Cdb;
        cdb_size = block->CdbLength;
        scsi_status_ptr = &block->ScsiStatus;
        sense_buffer_ptr = &block->SenseInfoBuffer;
        sense_length_ptr = &block->SenseInfoBufferLength;
    } else if (function == SRB_FUNCTION_POWER) {
        auto* power = reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(block);
        power_state_ptr = reinterpret_cast<PULONG>(&power->DevicePowerState);
        power_action_ptr = reinterpret_cast<PULONG>(&power->PowerAction);
        adapter_request = power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST;
    } else if (function == SRB_FUNCTION_PNP) {
        auto* pnp = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(block);
        pnp_action_ptr = reinterpret_cast<PULONG>(&pnp->PnPAction);
        adapter_request = pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST;
    }

    if (is_addressed_function(function) && !adapter_request) {
        addressed = 1;
        path_id_ptr = &block->PathId;
        target_id_ptr = &block->TargetId;
        lun_ptr = &block->Lun;
    }
}

void srb_view::from_extended(PSTORAGE_REQUEST_BLOCK block) {
    if (block->Length != sizeof(STORAGE_REQUEST_BLOCK_HEADER) || block->Signature != SRB_SIGNATURE ||
        block->Version != STORAGE_REQUEST_BLOCK_VERSION_1)
        return;

    function = block->SrbFunction;
    flags_ptr = &block->SrbFlags;
    srb_status_ptr = &block->SrbStatus;
    system_status_ptr = &block->SystemStatus;
    request_irp_ptr = &block->OriginalRequest;
    timeout_value = block->TimeOutValue;
    srb_length = block->SrbLength;
    set_data_buffers(block->SrbFlags, block->DataBuffer, &block->DataTransferLength);

    if (block->SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE) {
        queue_attribute = block->RequestAttribute;
        queue_tag32_ptr = &block->RequestTag;
    }

    auto* address = reinterpret_cast<PSTOR_ADDRESS>(reinterpret_cast<PUCHAR>(block) + block->AddressOffset);
    if (address->Type == STOR_ADDRESS_TYPE_BTL8 && address->AddressLength == STOR_ADDR_BTL8_ADDRESS_LENGTH) {
        auto* btl8 = reinterpret_cast<PSTOR_ADDR_BTL8>(address);
        addressed = 1;
        port_ptr = &btl8->Port;
        path_id_ptr = &btl8->Path;
        target_id_ptr = &btl8->Target;
        lun_ptr = &btl8->Lun;
    }

    // A later extension overwrites what an earlier one set.
    for (ULONG i = 0; i < block->NumSrbExData; ++i)
        apply_extension(block,
                        reinterpret_cast<PSRBEX_DATA>(reinterpret_cast<PUCHAR>(block) + block->SrbExDataOffset[i]));
}

template <typename CdbExtension>
void srb_view::take_cdb_extension(CdbExtension* extension) {
    cdb_ptr = extension->Cdb;
    cdb_size = extension->CdbLength;
    scsi_status_ptr = &extension->ScsiStatus;
    sense_length_ptr = &extension->SenseInfoBufferLength;
    sense_buffer_ptr = &extension->SenseInfoBuffer;
}

void srb_view::apply_extension(PSTORAGE_REQUEST_BLOCK block, PSRBEX_DATA data) {
    switch (data->Type) {
    case SrbExDataTypeScsiCdb16:
        if (data->Length == SRBEX_DATA_SCSI_CDB16_LENGTH)
            take_cdb_extension(reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(data));
        break;
    case SrbExDataTypeScsiCdb32:
        if (data->Length == SRBEX_DATA_SCSI_CDB32_LENGTH)
            take_cdb_extension(reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(data));
        break;
    case SrbExDataTypeScsiCdbVar:
        if (data->Length >= SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN)
            take_cdb_extension(reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(data));
        break;
    case SrbExDataTypeIoInfo:
        if (data->Length >= SRBEX_DATA_IO_INFO_LENGTH && (block->SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE))
            queue_tag32_ptr = &reinterpret_cast<PSRBEX_DATA_IO_INFO>(data)->Key;
        break;
    case SrbExDataTypeBidirectional:
        if (data->Length >= SRBEX_DATA_BIDIRECTIONAL_LENGTH) {
            auto* bidirectional = reinterpret_cast<PSRBEX_DATA_BIDIRECTIONAL>(data);
            in_buffer = static_cast<PUCHAR>(bidirectional->DataInBuffer);
            in_length_ptr = &bidirectional->DataInTransferLength;
        }
        break;
    case SrbExDataTypePnP:
        if (data->Length == SRBEX_DATA_PNP_LENGTH) {
            auto* pnp = reinterpret_cast<PSRBEX_DATA_PNP>(data);
            pnp_action_ptr = reinterpret_cast<PULONG>(&pnp->PnPAction);
            if (pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) addressed = 0;
        }
        break;
    case SrbExDataTypePower:
        if (data->Length == SRBEX_DATA_POWER_LENGTH) {
            auto* power = reinterpret_cast<PSRBEX_DATA_POWER>(data);
            power_state_ptr = reinterpret_cast<PULONG>(&power->DevicePowerState);
            power_action_ptr = reinterpret_cast<PULONG>(&power->PowerAction);
            if (power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) addressed = 0;
        }
        break;
    default: break;
    }
}

ULONG64 srb_view::queue_tag() const {
    if (queue_tag32_ptr) return *queue_tag32_ptr;
    if (queue_tag8_ptr) return *queue_tag8_ptr;
    return ostrel_protocol::untagged_queue_tag;
}

}  // namespace ostrel
