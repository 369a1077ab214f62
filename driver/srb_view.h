// srb_view: one uniform view of a request block of either form (the legacy
// SCSI_REQUEST_BLOCK or the extended STORAGE_REQUEST_BLOCK), rebuilt at the
// start of every HwStartIo in the block's SRB extension.
//
// Fields that the driver writes back are pointers into the block. When the
// block lacks such a field the pointer aims at a driver-wide sink instead, so
// writers never test for presence. The driver only ever lowers lengths and
// never writes a sink, so sinks always read as zero.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

namespace sinks {
extern UCHAR byte_sink;     // ScsiStatus, SenseInfoBufferLength
extern PVOID pointer_sink;  // SenseInfoBuffer
extern ULONG length_sink;   // a transfer length
}  // namespace sinks

struct srb_view {
    PUCHAR cdb_ptr;
    ULONG64 cdb_size;
    PULONG flags_ptr;
    PUCHAR out_buffer;
    PULONG out_length_ptr;
    PUCHAR in_buffer;
    PULONG in_length_ptr;
    PUCHAR srb_status_ptr;
    PUCHAR scsi_status_ptr;
    PVOID* sense_buffer_ptr;
    PUCHAR sense_length_ptr;
    PULONG system_status_ptr;
    PUCHAR queue_tag8_ptr;
    PULONG queue_tag32_ptr;
    PVOID* request_irp_ptr;
    PVOID srb;
    ULONG function;
    ULONG timeout_value;
    ULONG srb_length;
    USHORT queue_attribute;
    PULONG power_state_ptr;
    PULONG power_action_ptr;
    PULONG pnp_action_ptr;
    ULONG addressed;
    PUSHORT port_ptr;
    PUCHAR path_id_ptr;
    PUCHAR target_id_ptr;
    PUCHAR lun_ptr;

    // Reset, then fill by the block's form (extended when Function is
    // SRB_FUNCTION_STORAGE_REQUEST_BLOCK).
    void rebuild(PVOID block);

    // What the serving program is told about the command.
    ULONG data_out_length() const { return out_buffer ? *out_length_ptr : 0; }
    ULONG data_in_length() const { return in_buffer ? *in_length_ptr : 0; }
    ULONG64 queue_tag() const;

private:
    void reset();
    void from_legacy(PSCSI_REQUEST_BLOCK block);
    void from_extended(PSTORAGE_REQUEST_BLOCK block);
    void set_data_buffers(ULONG flags, PVOID data_buffer, PULONG transfer_length);
    void apply_extension(PSTORAGE_REQUEST_BLOCK block, PSRBEX_DATA data);
    // The three CDB extensions differ in the CDB's room only.
    template <typename CdbExtension>
    void take_cdb_extension(CdbExtension* extension);
};

static_assert(sizeof(srb_view) == 208, "the SRB extension holds the view in its first 208 bytes");

}  // namespace ostrel
