// The commands the target serves, named once (SPC-5, SBC-4). Any operation
// code not listed here is refused with INVALID COMMAND OPERATION CODE.
#pragma once

#include <cstdint>

enum class operation : std::uint8_t {
    test_unit_ready = 0x00,
    request_sense = 0x03,
    inquiry = 0x12,
    mode_select_6 = 0x15,
    reserve_6 = 0x16,
    release_6 = 0x17,
    mode_sense_6 = 0x1A,
    start_stop_unit = 0x1B,
    prevent_allow_medium_removal = 0x1E,
    read_capacity_10 = 0x25,
    read_10 = 0x28,
    write_10 = 0x2A,
    verify_10 = 0x2F,
    synchronize_cache_10 = 0x35,
    write_buffer = 0x3B,
    variable_length = 0x7F,
    read_16 = 0x88,
    write_16 = 0x8A,
    verify_16 = 0x8F,
    synchronize_cache_16 = 0x91,
    bidirectional_echo = 0x9D,
    service_action_in_16 = 0x9E,
    report_luns = 0xA0,
};

// Service actions of the variable-length CDB (0x7F), CDB bytes 8-9.
enum class variable_length_action : std::uint16_t {
    read_32 = 0x0009,
    verify_32 = 0x000A,
    write_32 = 0x000B,
};

// Service actions of SERVICE ACTION IN(16) (0x9E), CDB byte 1 bits 0-4.
enum class service_action_in : std::uint8_t {
    read_capacity_16 = 0x10,
};
