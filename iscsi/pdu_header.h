// The 48-byte Basic Header Segment of every iSCSI PDU, and the fields of each
// PDU type as named descriptors (offset and width), so that encoding and
// decoding read like the tables of RFC 7143 section 11.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "iscsi/byte_order.h"
#include "iscsi/iscsi_codes.h"

namespace ostrel::iscsi {

inline constexpr std::size_t basic_header_length = 48;
inline constexpr std::size_t digest_length = 4;
inline constexpr std::size_t cdb_field_length = 16;
inline constexpr std::size_t isid_length = 6;

// Field descriptors.
struct flag_field {
    std::size_t offset;
    // get() reports true if a masked bit is set; set() turns the masked bits on or off and keeps
    // the rest of the byte.
    std::uint8_t mask;
};
struct bits_field {  // a run of bits inside one byte
    std::size_t offset;
    // The mask applies to the bits where they lie in the byte, before shifting down, so mask and
    // shift must agree: 0x0c goes with 2.
    std::uint8_t mask;
    unsigned shift;
};
// The integer descriptors hold the same single offset but are separate types, so that overload
// resolution picks the width to load or store.
struct u8_field {
    std::size_t offset;
};
struct u16_field {
    std::size_t offset;
};
struct u24_field {
    std::size_t offset;
};
struct u32_field {
    std::size_t offset;
};
struct u64_field {
    std::size_t offset;
};
struct bytes_field {
    std::size_t offset;
    std::size_t length;
};

// The header is kept as the bytes that travel, and the type of a descriptor selects the accessor.
// Offsets are not checked, so a descriptor must lie within the 48 bytes. Descriptors of different
// PDU types cover the same bytes, so look at op() before choosing which group to read with.
class pdu_header {
public:
    // Starts as zeros, so fields that are not set go out as zero.
    std::array<std::uint8_t, basic_header_length> bytes{};

    pdu_header() = default;
    explicit pdu_header(opcode op) { set_opcode(op); }

    bool get(flag_field f) const { return bytes[f.offset] & f.mask; }
    std::uint8_t get(bits_field f) const { return (bytes[f.offset] & f.mask) >> f.shift; }
    std::uint8_t get(u8_field f) const { return bytes[f.offset]; }
    std::uint16_t get(u16_field f) const { return load_be16(&bytes[f.offset]); }
    std::uint32_t get(u24_field f) const { return load_be24(&bytes[f.offset]); }
    std::uint32_t get(u32_field f) const { return load_be32(&bytes[f.offset]); }
    std::uint64_t get(u64_field f) const { return load_be64(&bytes[f.offset]); }
    // A view into this header, not a copy: it shows later changes and must not outlive the header.
    std::span<const std::uint8_t> get(bytes_field f) const { return {&bytes[f.offset], f.length}; }

    void set(flag_field f, bool on) {
        bytes[f.offset] = static_cast<std::uint8_t>(on ? bytes[f.offset] | f.mask : bytes[f.offset] & ~f.mask);
    }
    void set(bits_field f, std::uint8_t v) {
        // The value is masked after the shift, so one that is too wide loses its high bits instead
        // of spilling into neighbouring fields. Setting current_stage to 3 in a byte of 0x80 gives
        // 0x8c.
        bytes[f.offset] = static_cast<std::uint8_t>((bytes[f.offset] & ~f.mask) | ((v << f.shift) & f.mask));
    }
    void set(u8_field f, std::uint8_t v) { bytes[f.offset] = v; }
    void set(u16_field f, std::uint16_t v) { store_be16(&bytes[f.offset], v); }
    void set(u24_field f, std::uint32_t v) { store_be24(&bytes[f.offset], v); }
    void set(u32_field f, std::uint32_t v) { store_be32(&bytes[f.offset], v); }
    void set(u64_field f, std::uint64_t v) { store_be64(&bytes[f.offset], v); }
    void set(bytes_field f, std::span<const std::uint8_t> v);

    // A plain cast of the low six bits: a received header can yield a value that has no
    // enumerator, so a switch over it needs a default.
    opcode op() const;
    // Leaves the immediate bit, 0x40 of the same byte, as it was.
    void set_opcode(opcode op);
};

// Fields every PDU has (RFC 7143 11.2.1).
namespace common_fields {
inline constexpr bits_field opcode{0, 0x3f, 0};
inline constexpr flag_field immediate{0, 0x40};
// The login PDUs use this same bit as transit.
inline constexpr flag_field final{1, 0x80};
// One byte wide, so additional headers take at most 255 * 4 = 1020 bytes.
inline constexpr u8_field total_ahs_length{4};  // in 4-byte words
// Bytes 5 to 7. Counts the data alone, without padding or digest, which a reader has to add to
// find the next PDU.
inline constexpr u24_field data_segment_length{5};
// Login PDUs carry no LUN: isid and tsih take up these eight bytes there.
inline constexpr u64_field lun{8};
inline constexpr u32_field initiator_task_tag{16};
}  // namespace common_fields

// Sequence numbers at the same place in every PDU of each direction.
namespace initiator_sequence_fields {
// The same offsets hold stat_sn and exp_cmd_sn in the other direction, so the group to use follows
// from who sent the PDU.
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
}  // namespace initiator_sequence_fields
namespace target_sequence_fields {
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
}  // namespace target_sequence_fields

namespace scsi_command_fields {
// read and write are separate bits because a bidirectional command sets both.
inline constexpr flag_field read{1, 0x40};
inline constexpr flag_field write{1, 0x20};
inline constexpr bits_field attribute{1, 0x07, 0};
inline constexpr u32_field expected_data_transfer_length{20};
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
// Fills the header to its end, 32 + 16 = 48; a longer CDB continues in an additional header
// segment, see ahs_fields::extended_cdb.
inline constexpr bytes_field cdb{32, cdb_field_length};
}  // namespace scsi_command_fields

namespace scsi_response_fields {
// The two bidi_read flags go with bidi_read_residual_count; overflow and underflow below go with
// residual_count.
inline constexpr flag_field bidi_read_overflow{1, 0x10};
inline constexpr flag_field bidi_read_underflow{1, 0x08};
inline constexpr flag_field overflow{1, 0x04};
inline constexpr flag_field underflow{1, 0x02};
inline constexpr u8_field response{2};
inline constexpr u8_field status{3};
inline constexpr u32_field snack_tag{20};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
inline constexpr u32_field exp_data_sn{36};
inline constexpr u32_field bidi_read_residual_count{40};
inline constexpr u32_field residual_count{44};
}  // namespace scsi_response_fields

namespace task_request_fields {
// Seven bits, which leaves out the top bit of the byte, where final lies.
inline constexpr bits_field function{1, 0x7f, 0};
inline constexpr u32_field referenced_task_tag{20};
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
inline constexpr u32_field ref_cmd_sn{32};
inline constexpr u32_field exp_data_sn{36};
}  // namespace task_request_fields

namespace task_response_fields {
inline constexpr u8_field response{2};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
}  // namespace task_response_fields

namespace data_out_fields {
// Bytes 24 to 27 have no descriptor in this group, as a Data-Out carries no CmdSN.
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field exp_stat_sn{28};
inline constexpr u32_field data_sn{36};
inline constexpr u32_field buffer_offset{40};
}  // namespace data_out_fields

namespace data_in_fields {
inline constexpr flag_field acknowledge{1, 0x40};
inline constexpr flag_field overflow{1, 0x04};
inline constexpr flag_field underflow{1, 0x02};
// status, stat_sn and residual_count have meaning only when this bit is set, so test it before
// reading them.
inline constexpr flag_field status_present{1, 0x01};
inline constexpr u8_field status{3};
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
inline constexpr u32_field data_sn{36};
inline constexpr u32_field buffer_offset{40};
inline constexpr u32_field residual_count{44};
}  // namespace data_in_fields

namespace r2t_fields {
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
inline constexpr u32_field r2t_sn{36};
// Together with the length below this names the range wanted: offset 65536 and length 65536 ask
// for bytes 65536 to 131071.
inline constexpr u32_field buffer_offset{40};
inline constexpr u32_field desired_data_transfer_length{44};
}  // namespace r2t_fields

namespace nop_out_fields {
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
}  // namespace nop_out_fields

namespace nop_in_fields {
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
}  // namespace nop_in_fields

namespace login_request_fields {
inline constexpr flag_field transit{1, 0x80};
// The trailing underscore is there because continue is a keyword.
inline constexpr flag_field continue_{1, 0x40};
// Transit and both stages share byte 1: 0x87 reads as transit set, current stage 1 and next stage
// 3.
inline constexpr bits_field current_stage{1, 0x0c, 2};
inline constexpr bits_field next_stage{1, 0x03, 0};
inline constexpr u8_field version_max{2};
inline constexpr u8_field version_min{3};
// Bytes 8 to 13, with tsih right behind them in 14 and 15.
inline constexpr bytes_field isid{8, isid_length};
inline constexpr u16_field tsih{14};
inline constexpr u16_field cid{20};
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
}  // namespace login_request_fields

namespace login_response_fields {
inline constexpr flag_field transit{1, 0x80};
inline constexpr flag_field continue_{1, 0x40};
inline constexpr bits_field current_stage{1, 0x0c, 2};
inline constexpr bits_field next_stage{1, 0x03, 0};
inline constexpr u8_field version_max{2};
inline constexpr u8_field version_active{3};
inline constexpr bytes_field isid{8, isid_length};
inline constexpr u16_field tsih{14};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
// Read as one number, the class is the high byte and the detail the low one: 0x0201 is class 2,
// detail 1.
inline constexpr u16_field status{36};  // Status-Class, Status-Detail
}  // namespace login_response_fields

namespace text_request_fields {
inline constexpr flag_field continue_{1, 0x40};
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
}  // namespace text_request_fields

namespace text_response_fields {
inline constexpr flag_field continue_{1, 0x40};
inline constexpr u32_field target_transfer_tag{20};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
}  // namespace text_response_fields

namespace logout_request_fields {
// Seven bits again, as the top bit of this byte is final.
inline constexpr bits_field reason{1, 0x7f, 0};
inline constexpr u16_field cid{20};
inline constexpr u32_field cmd_sn{24};
inline constexpr u32_field exp_stat_sn{28};
}  // namespace logout_request_fields

namespace logout_response_fields {
inline constexpr u8_field response{2};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
inline constexpr u16_field time2wait{40};
inline constexpr u16_field time2retain{42};
}  // namespace logout_response_fields

namespace reject_fields {
inline constexpr u8_field reason{2};
inline constexpr u32_field stat_sn{24};
inline constexpr u32_field exp_cmd_sn{28};
inline constexpr u32_field max_cmd_sn{32};
inline constexpr u32_field data_sn{36};
}  // namespace reject_fields

// Additional header segments (RFC 7143 11.2.2): AHSLength (2 bytes), AHSType
// (1 byte), then AHSLength bytes of the type's own fields, padded to 4 bytes.
// Both types used here start their own fields with one reserved byte.
namespace ahs_fields {
// These offsets count from the start of one additional segment, not from the start of the PDU.
inline constexpr std::size_t length = 0;
inline constexpr std::size_t type = 2;
inline constexpr std::size_t specific = 3;
// AHSLength does not count these three bytes, so a segment takes padded_length(3 + AHSLength). A
// 32-byte CDB has 16 bytes left over and the reserved one, making AHSLength 17 and the segment 20
// bytes.
inline constexpr std::size_t header_length = specific;
inline constexpr std::size_t extended_cdb = 4;               // Extended CDB AHS: CDB bytes 16 on
inline constexpr std::size_t bidirectional_read_length = 4;  // 32-bit expected read length
}  // namespace ahs_fields

// Rounds a segment length up to the 4-byte boundary that PDUs pad to.
inline constexpr std::size_t padded_length(std::size_t n) {
    // Adding 3 crosses the next boundary unless n is already on one, and the mask drops the
    // remainder: 5 becomes 8, 8 stays 8, 0 stays 0.
    return (n + 3) & ~std::size_t{3};
}

}  // namespace ostrel::iscsi
