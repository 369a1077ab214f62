// The dispatcher: every command the target knows, by operation code, and the
// commands that need nothing but constant data.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/vdisk.h"
#include "scsi/big_endian.h"
#include "scsi/cdb_fields.h"
#include "scsi/operation_codes.h"
#include "scsi/sense_codes.h"

namespace {

// READ CAPACITY(10) parameter data (SBC-4).
namespace capacity_10 {
constexpr std::size_t last_lba = 0;
constexpr std::size_t block_length = 4;
constexpr std::size_t size = 8;
}  // namespace capacity_10

// READ CAPACITY(16) parameter data (SBC-4), cut after BLOCK LENGTH: the
// protection, provisioning and alignment fields are not sent.
namespace capacity_16 {
constexpr std::size_t last_lba = 0;
constexpr std::size_t block_length = 8;
constexpr std::size_t size = 12;
}  // namespace capacity_16

// REPORT LUNS parameter data (SPC-5): one entry, LUN 0.
namespace lun_list {
constexpr std::size_t list_length = 0;
constexpr std::size_t first_entry = 8;
constexpr std::size_t entry_size = 8;
constexpr std::size_t size = first_entry + entry_size;
}  // namespace lun_list

constexpr std::size_t echo_size = 10;

constexpr std::uint64_t last_lba = vdisk::block_count - 1;

data_buffer read_capacity_10_data() {
    data_buffer data(capacity_10::size, 0);
    big_endian::write32(data, capacity_10::last_lba, static_cast<std::uint32_t>(last_lba));
    big_endian::write32(data, capacity_10::block_length, vdisk::block_size);
    return data;
}

data_buffer read_capacity_16_data() {
    data_buffer data(capacity_16::size, 0);
    big_endian::write64(data, capacity_16::last_lba, last_lba);
    big_endian::write32(data, capacity_16::block_length, vdisk::block_size);
    return data;
}

data_buffer report_luns_data() {
    data_buffer data(lun_list::size, 0);
    big_endian::write32(data, lun_list::list_length, lun_list::entry_size);
    return data;
}

// The target keeps no sense between commands: a failed command delivers its
// sense with its own completion, so REQUEST SENSE always reports NO SENSE.
data_buffer no_sense_data() {
    const byte_vector sense = fixed_format_sense(sense::no_sense);
    return data_buffer(sense.begin(), sense.end());
}

// Opcode 0x9D: ten bytes of the complemented first data-out byte, and only
// that one byte counts as consumed.
void echo(vdisk_request& request) {
    if (request.data_out.empty()) throw refusal(sense::parameter_list_length_error);
    request.data_out.resize(1);
    request.data_in.assign(echo_size, static_cast<std::uint8_t>(~request.data_out.front()));
}

transfer_mode variable_length_mode(const byte_vector& cdb) {
    // Too short to hold a service action: the CDB itself is malformed.
    const auto action = variable_length_service_action(cdb);
    if (!action) throw refusal(sense::invalid_field_in_cdb);
    switch (static_cast<variable_length_action>(*action)) {
    case variable_length_action::read_32: return transfer_mode::read;
    case variable_length_action::verify_32: return transfer_mode::verify;
    case variable_length_action::write_32: return transfer_mode::write;
    }
    throw refusal(sense::invalid_command_operation_code);
}

void service_action_in_16(const byte_vector& cdb, data_buffer& data_in) {
    const auto action = cdb[cdb_field::service_action_in_action] & cdb_field::service_action_in_mask;
    if (action != static_cast<std::uint8_t>(service_action_in::read_capacity_16))
        throw refusal(sense::invalid_command_operation_code);
    data_in = read_capacity_16_data();
}

}  // namespace

void vdisk::execute(vdisk_request& request) {
    pending.fetch_add(1);
    bool started = false;
    try {
        started = dispatch(request);
    } catch (check_condition& refused) {
        request.sense = std::move(refused.sense);
    }
    if (!started) request.on_complete(request);
}

bool vdisk::dispatch(vdisk_request& request) {
    const byte_vector& cdb = request.cdb;
    if (cdb.size() < cdb_field::minimum_size) throw refusal(sense::invalid_field_in_cdb);

    switch (static_cast<operation>(cdb[cdb_field::operation_code])) {
    // GOOD with nothing to do: the disk is always ready and written through,
    // and keeps no reservation or medium lock. WRITE BUFFER discards its data,
    // which counts as consumed in full.
    case operation::test_unit_ready:
    case operation::reserve_6:
    case operation::release_6:
    case operation::start_stop_unit:
    case operation::prevent_allow_medium_removal:
    case operation::synchronize_cache_10:
    case operation::synchronize_cache_16:
    case operation::write_buffer: return false;

    case operation::request_sense: request.data_in = no_sense_data(); return false;
    case operation::inquiry: inquiry(cdb, request.data_in); return false;
    case operation::mode_select_6: mode_select(cdb, request.data_out); return false;
    case operation::mode_sense_6: mode_sense(cdb, request.data_in); return false;
    case operation::read_capacity_10: request.data_in = read_capacity_10_data(); return false;
    case operation::service_action_in_16: service_action_in_16(cdb, request.data_in); return false;
    case operation::report_luns: request.data_in = report_luns_data(); return false;
    case operation::bidirectional_echo: echo(request); return false;

    case operation::read_10:
    case operation::read_16: return transfer(request, transfer_mode::read);
    case operation::write_10:
    case operation::write_16: return transfer(request, transfer_mode::write);
    case operation::verify_10:
    case operation::verify_16: return transfer(request, transfer_mode::verify);
    case operation::variable_length: return transfer(request, variable_length_mode(cdb));
    }
    throw refusal(sense::invalid_command_operation_code);
}
