// Building request blocks as Storport hands them to a miniport, in the
// legacy and the extended form, and reading the miniport's results back.
#include <cstring>
#include <stdexcept>

#include "platform/port/port_state.h"

namespace ostrel::port {
namespace {

constexpr size_t extended_alignment = 8;  // each part of an extended block starts 8-aligned
constexpr size_t legacy_cdb_limit = sizeof(SCSI_REQUEST_BLOCK{}.Cdb);
constexpr size_t cdb16_limit = sizeof(SRBEX_DATA_SCSI_CDB16{}.Cdb);
constexpr size_t cdb32_limit = sizeof(SRBEX_DATA_SCSI_CDB32{}.Cdb);

size_t aligned(size_t size) {
    return (size + extended_alignment - 1) & ~(extended_alignment - 1);
}

std::unique_ptr<uint8_t[]> zeroed_block(size_t size) {
    auto block = std::make_unique<uint8_t[]>(size);  // value-initialised: zero
    return block;
}

// The parts of an extended block, laid out one after another.
class extended_layout {
public:
    explicit extended_layout(size_t extensions) {
        cursor_ =
            aligned(offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) + sizeof(ULONG) * (extensions ? extensions : 1));
        address_ = cursor_;
        cursor_ = aligned(cursor_ + sizeof(STOR_ADDR_BTL8));
    }
    size_t add(size_t size) {
        size_t at = cursor_;
        offsets_.push_back(static_cast<ULONG>(at));
        cursor_ = aligned(at + size);
        return at;
    }
    size_t size() const { return cursor_; }
    size_t address() const { return address_; }
    const std::vector<ULONG>& offsets() const { return offsets_; }

private:
    size_t cursor_;
    size_t address_;
    std::vector<ULONG> offsets_;
};

template <class T>
T* at(request_state& request, size_t offset) {
    return reinterpret_cast<T*>(request.block.get() + offset);
}

ULONG direction_flags(const scsi_request& command) {
    ULONG flags = 0;
    if (!command.data_out.empty()) flags |= SRB_FLAGS_DATA_OUT;
    if (command.data_in_length) flags |= SRB_FLAGS_DATA_IN;
    return flags;
}

// Sizes the data and sense buffers and points the common fields at them.
void prepare_buffers(request_state& request, const scsi_request& command, bool bidirectional) {
    auto& result = request.completion->result;
    request.requested_out = static_cast<ULONG>(command.data_out.size());
    request.requested_in = command.data_in_length;
    request.shared_buffer = !command.data_out.empty() && command.data_in_length && !bidirectional;
    if (request.shared_buffer) {
        // One buffer for both directions when there is no bidirectional extension.
        size_t size = std::max<size_t>(command.data_out.size(), command.data_in_length);
        request.data_buffer.assign(size, 0);
        std::memcpy(request.data_buffer.data(), command.data_out.data(), command.data_out.size());
        result.data_in.reserve(command.data_in_length);
    } else {
        request.data_buffer = command.data_out;
        result.data_in.assign(command.data_in_length, 0);
    }
    result.sense.assign(command.sense_length, 0);
}

PVOID sense_buffer_for(request_state& request, const scsi_request& command) {
    if (!command.sense_length || command.sense_buffer_missing) return nullptr;
    return request.completion->result.sense.data();
}

void fill_btl8(STOR_ADDR_BTL8* address, const scsi_address& where) {
    address->Type = STOR_ADDRESS_TYPE_BTL8;
    address->Port = 0;
    address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    address->Path = where.path;
    address->Target = where.target;
    address->Lun = where.lun;
}

void fill_extended_header(request_state& request, const extended_layout& layout, ULONG function, ULONG flags,
                          ULONG timeout) {
    auto* srb = at<STORAGE_REQUEST_BLOCK>(request, 0);
    srb->Length = sizeof(STORAGE_REQUEST_BLOCK_HEADER);
    srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb->SrbStatus = SRB_STATUS_PENDING;
    srb->Signature = SRB_SIGNATURE;
    srb->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
    srb->SrbLength = static_cast<ULONG>(layout.size());
    srb->SrbFunction = function;
    srb->SrbFlags = flags;
    srb->RequestTag = SP_UNTAGGED;
    srb->TimeOutValue = timeout;
    srb->AddressOffset = static_cast<ULONG>(layout.address());
    srb->NumSrbExData = static_cast<ULONG>(layout.offsets().size());
    for (size_t i = 0; i < layout.offsets().size(); ++i) srb->SrbExDataOffset[i] = layout.offsets()[i];
    srb->OriginalRequest = &request.original_request;
    srb->MiniportContext = request.srb_extension.get();
    request.srb_status = &srb->SrbStatus;
    request.transfer_length = &srb->DataTransferLength;
    request.in_length = &srb->DataTransferLength;
}

// The CDB extension's address fields are at the same offsets in all three.
template <class Extension>
void fill_cdb_extension(request_state& request, Extension* extension, SRBEXDATATYPE type, ULONG length,
                        const scsi_request& command) {
    extension->Type = type;
    extension->Length = length;
    extension->SenseInfoBufferLength = command.sense_length;
    extension->SenseInfoBuffer = sense_buffer_for(request, command);
    std::memcpy(extension->Cdb, command.cdb.data(), command.cdb.size());
    request.scsi_status = &extension->ScsiStatus;
    request.sense_length = &extension->SenseInfoBufferLength;
}

cdb_extension choose_extension(const scsi_request& command) {
    if (command.extension != cdb_extension::automatic) return command.extension;
    if (command.cdb.size() <= cdb16_limit) return cdb_extension::cdb16;
    if (command.cdb.size() <= cdb32_limit) return cdb_extension::cdb32;
    return cdb_extension::variable;
}

size_t cdb_extension_size(cdb_extension kind, size_t cdb_length) {
    switch (kind) {
    case cdb_extension::cdb16: return sizeof(SRBEX_DATA_SCSI_CDB16);
    case cdb_extension::cdb32: return sizeof(SRBEX_DATA_SCSI_CDB32);
    default: return offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + cdb_length;
    }
}

std::shared_ptr<request_state> new_request(size_t block_size, ULONG srb_extension_size) {
    auto request = std::make_shared<request_state>();
    request->completion = std::make_shared<completion_state<scsi_result>>();
    request->block = zeroed_block(block_size);
    request->srb_extension = zeroed_block(srb_extension_size ? srb_extension_size : 1);
    request->original_request.Type = IO_TYPE_IRP;
    return request;
}

// Where the data goes: the buffer shared both ways, the data-out copy, or
// the data-in of the result.
void point_at_data(STORAGE_REQUEST_BLOCK* srb, request_state& request, const scsi_request& command) {
    if (request.shared_buffer) {
        srb->DataTransferLength = static_cast<ULONG>(request.data_buffer.size());
        srb->DataBuffer = request.data_buffer.data();
    } else if (!command.data_out.empty()) {
        srb->DataTransferLength = request.requested_out;
        srb->DataBuffer = request.data_buffer.data();
    } else if (command.data_in_length) {
        srb->DataTransferLength = command.data_in_length;
        srb->DataBuffer = request.completion->result.data_in.data();
    }
}

void fill_cdb(request_state& request, cdb_extension kind, size_t cdb_at, const scsi_request& command) {
    switch (kind) {
    case cdb_extension::cdb16: {
        auto* cdb = at<SRBEX_DATA_SCSI_CDB16>(request, cdb_at);
        fill_cdb_extension(request, cdb, SrbExDataTypeScsiCdb16, SRBEX_DATA_SCSI_CDB16_LENGTH, command);
        cdb->CdbLength = static_cast<UCHAR>(command.cdb.size());
        break;
    }
    case cdb_extension::cdb32: {
        auto* cdb = at<SRBEX_DATA_SCSI_CDB32>(request, cdb_at);
        fill_cdb_extension(request, cdb, SrbExDataTypeScsiCdb32, SRBEX_DATA_SCSI_CDB32_LENGTH, command);
        cdb->CdbLength = static_cast<UCHAR>(command.cdb.size());
        break;
    }
    default: {
        auto* cdb = at<SRBEX_DATA_SCSI_CDB_VAR>(request, cdb_at);
        fill_cdb_extension(request, cdb, SrbExDataTypeScsiCdbVar,
                           static_cast<ULONG>(SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN + command.cdb.size()), command);
        cdb->CdbLength = static_cast<ULONG>(command.cdb.size());
        break;
    }
    }
}

void fill_bidirectional(request_state& request, size_t bidirectional_at, const scsi_request& command) {
    auto* extension = at<SRBEX_DATA_BIDIRECTIONAL>(request, bidirectional_at);
    extension->Type = SrbExDataTypeBidirectional;
    extension->Length = SRBEX_DATA_BIDIRECTIONAL_LENGTH;
    extension->DataInTransferLength = command.data_in_length;
    extension->DataInBuffer = request.completion->result.data_in.data();
    request.in_length = &extension->DataInTransferLength;
}

void fill_io_info(request_state& request, size_t io_info_at, const STORAGE_REQUEST_BLOCK* srb,
                  const scsi_request& command) {
    auto* extension = at<SRBEX_DATA_IO_INFO>(request, io_info_at);
    extension->Type = SrbExDataTypeIoInfo;
    extension->Length = SRBEX_DATA_IO_INFO_LENGTH;
    extension->Key = *command.io_info_key;
    extension->RWLength = srb->DataTransferLength;
    extension->IsWriteRequest = !command.data_out.empty();
}

std::shared_ptr<request_state> build_extended(const scsi_request& command, ULONG srb_extension_size) {
    bool both_ways = !command.data_out.empty() && command.data_in_length;
    bool bidirectional = both_ways && command.bidirectional_extension;
    cdb_extension kind = choose_extension(command);
    if ((kind == cdb_extension::cdb16 && command.cdb.size() > cdb16_limit) ||
        (kind == cdb_extension::cdb32 && command.cdb.size() > cdb32_limit))
        throw std::invalid_argument("the CDB does not fit the chosen CDB extension");

    size_t count = 1 + (bidirectional ? 1 : 0) + (command.io_info_key ? 1 : 0);
    extended_layout layout(count);
    size_t cdb_at = layout.add(cdb_extension_size(kind, command.cdb.size()));
    size_t bidirectional_at = bidirectional ? layout.add(sizeof(SRBEX_DATA_BIDIRECTIONAL)) : 0;
    size_t io_info_at = command.io_info_key ? layout.add(sizeof(SRBEX_DATA_IO_INFO)) : 0;

    auto request = new_request(layout.size(), srb_extension_size);
    prepare_buffers(*request, command, bidirectional);
    ULONG flags = direction_flags(command) | command.extra_flags;
    if (command.tag) flags |= SRB_FLAGS_QUEUE_ACTION_ENABLE;
    if (!command.sense_length) flags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    fill_extended_header(*request, layout, SRB_FUNCTION_EXECUTE_SCSI, flags, command.timeout_seconds);
    auto* srb = at<STORAGE_REQUEST_BLOCK>(*request, 0);
    if (command.tag) {
        srb->RequestTag = command.tag->tag;
        srb->RequestAttribute = command.tag->action;
    }
    fill_btl8(at<STOR_ADDR_BTL8>(*request, layout.address()), command.address);
    point_at_data(srb, *request, command);
    fill_cdb(*request, kind, cdb_at, command);
    if (bidirectional) fill_bidirectional(*request, bidirectional_at, command);
    if (command.io_info_key) fill_io_info(*request, io_info_at, srb, command);
    return request;
}

std::shared_ptr<request_state> build_legacy(const scsi_request& command, ULONG srb_extension_size) {
    if (command.cdb.size() > legacy_cdb_limit)
        throw std::invalid_argument("a legacy request block carries at most 16 CDB bytes");
    auto request = new_request(sizeof(SCSI_REQUEST_BLOCK), srb_extension_size);
    prepare_buffers(*request, command, false);
    auto* srb = at<SCSI_REQUEST_BLOCK>(*request, 0);
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->SrbStatus = SRB_STATUS_PENDING;
    srb->PathId = command.address.path;
    srb->TargetId = command.address.target;
    srb->Lun = command.address.lun;
    srb->QueueTag = SP_UNTAGGED;
    srb->SrbFlags = direction_flags(command) | command.extra_flags;
    if (command.tag) {
        srb->SrbFlags |= SRB_FLAGS_QUEUE_ACTION_ENABLE;
        srb->QueueTag = static_cast<UCHAR>(command.tag->tag);
        srb->QueueAction = command.tag->action;
    }
    if (!command.sense_length) srb->SrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    srb->CdbLength = static_cast<UCHAR>(command.cdb.size());
    std::memcpy(srb->Cdb, command.cdb.data(), command.cdb.size());
    srb->SenseInfoBufferLength = command.sense_length;
    srb->SenseInfoBuffer = sense_buffer_for(*request, command);
    srb->TimeOutValue = command.timeout_seconds;
    if (request->shared_buffer || !command.data_out.empty()) {
        srb->DataTransferLength = static_cast<ULONG>(request->data_buffer.size());
        srb->DataBuffer = request->data_buffer.data();
    } else if (command.data_in_length) {
        srb->DataTransferLength = command.data_in_length;
        srb->DataBuffer = request->completion->result.data_in.data();
    }
    srb->OriginalRequest = &request->original_request;
    srb->SrbExtension = request->srb_extension.get();
    request->srb_status = &srb->SrbStatus;
    request->scsi_status = &srb->ScsiStatus;
    request->sense_length = &srb->SenseInfoBufferLength;
    request->transfer_length = &srb->DataTransferLength;
    request->in_length = &srb->DataTransferLength;
    return request;
}

bool is_power_or_pnp(UCHAR function) {
    return function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP;
}

std::shared_ptr<request_state> build_extended_function(const function_request& call, ULONG srb_extension_size) {
    extended_layout layout(is_power_or_pnp(call.function) ? 1 : 0);
    size_t extension_at = 0;
    if (call.function == SRB_FUNCTION_POWER) extension_at = layout.add(sizeof(SRBEX_DATA_POWER));
    if (call.function == SRB_FUNCTION_PNP) extension_at = layout.add(sizeof(SRBEX_DATA_PNP));
    auto request = new_request(layout.size(), srb_extension_size);
    fill_extended_header(*request, layout, call.function, SRB_FLAGS_NO_DATA_TRANSFER, call.timeout_seconds);
    fill_btl8(at<STOR_ADDR_BTL8>(*request, layout.address()), call.address);
    if (call.function == SRB_FUNCTION_POWER) {
        auto* power = at<SRBEX_DATA_POWER>(*request, extension_at);
        power->Type = SrbExDataTypePower;
        power->Length = SRBEX_DATA_POWER_LENGTH;
        power->SrbPowerFlags = call.adapter_level ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
        power->DevicePowerState = call.power_state;
        power->PowerAction = call.power_action;
    }
    if (call.function == SRB_FUNCTION_PNP) {
        auto* pnp = at<SRBEX_DATA_PNP>(*request, extension_at);
        pnp->Type = SrbExDataTypePnP;
        pnp->Length = SRBEX_DATA_PNP_LENGTH;
        pnp->PnPAction = call.pnp_action;
        pnp->SrbPnPFlags = call.adapter_level ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
    }
    auto* srb = at<STORAGE_REQUEST_BLOCK>(*request, 0);
    switch (call.fault) {
    case header_fault::length: srb->Length = sizeof(SCSI_REQUEST_BLOCK); break;
    case header_fault::signature: srb->Signature = 0; break;
    case header_fault::version: srb->Version = STORAGE_REQUEST_BLOCK_VERSION_1 + 1; break;
    case header_fault::none: break;
    }
    return request;
}

std::shared_ptr<request_state> build_legacy_function(const function_request& call, ULONG srb_extension_size) {
    if (call.fault != header_fault::none) throw std::invalid_argument("header faults apply to extended blocks only");
    auto request = new_request(sizeof(SCSI_REQUEST_BLOCK), srb_extension_size);
    auto* srb = at<SCSI_REQUEST_BLOCK>(*request, 0);
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = call.function;
    srb->SrbStatus = SRB_STATUS_PENDING;
    srb->PathId = call.address.path;
    srb->TargetId = call.address.target;
    srb->Lun = call.address.lun;
    srb->TimeOutValue = call.timeout_seconds;
    srb->OriginalRequest = &request->original_request;
    srb->SrbExtension = request->srb_extension.get();
    if (call.function == SRB_FUNCTION_POWER) {
        auto* power = at<SCSI_POWER_REQUEST_BLOCK>(*request, 0);
        power->SrbPowerFlags = call.adapter_level ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
        power->DevicePowerState = call.power_state;
        power->PowerAction = call.power_action;
    } else if (call.function == SRB_FUNCTION_PNP) {
        auto* pnp = at<SCSI_PNP_REQUEST_BLOCK>(*request, 0);
        pnp->PnPAction = call.pnp_action;
        pnp->SrbPnPFlags = call.adapter_level ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
    } else {
        request->scsi_status = &srb->ScsiStatus;
    }
    request->srb_status = &srb->SrbStatus;
    request->transfer_length = &srb->DataTransferLength;
    request->in_length = &srb->DataTransferLength;
    return request;
}

}  // namespace

std::shared_ptr<request_state> build_request(const scsi_request& request, bool legacy, ULONG srb_extension_size) {
    if (request.cdb.empty() && !request.allow_empty_cdb) throw std::invalid_argument("a SCSI command needs a CDB");
    return legacy ? build_legacy(request, srb_extension_size) : build_extended(request, srb_extension_size);
}

std::shared_ptr<request_state> build_request(const function_request& request, bool legacy, ULONG srb_extension_size) {
    return legacy ? build_legacy_function(request, srb_extension_size)
                  : build_extended_function(request, srb_extension_size);
}

void collect_result(request_state& request) {
    auto& result = request.completion->result;
    result.started = true;
    result.srb_status = *request.srb_status;
    result.scsi_status = request.scsi_status ? *request.scsi_status : 0;
    result.data_transfer_length = *request.transfer_length;
    ULONG in = *request.in_length;
    result.data_in_transfer_length = in;
    if (request.sense_length) {
        result.sense_info_buffer_length = *request.sense_length;
        if (result.sense_info_buffer_length < result.sense.size()) result.sense.resize(result.sense_info_buffer_length);
    } else {
        result.sense.clear();
    }
    if (request.shared_buffer) {
        ULONG kept = std::min<ULONG>(in, static_cast<ULONG>(request.data_buffer.size()));
        kept = std::min(kept, request.requested_in);
        result.data_in.assign(request.data_buffer.begin(), request.data_buffer.begin() + kept);  // within capacity
        result.residual = request.requested_in > in ? request.requested_in - in : 0;
    } else if (request.requested_in) {
        if (in < result.data_in.size()) result.data_in.resize(in);
        result.residual = request.requested_in > in ? request.requested_in - in : 0;
    } else {
        result.residual = request.requested_out > in ? request.requested_out - in : 0;
    }
}

}  // namespace ostrel::port
