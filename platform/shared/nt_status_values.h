// The NTSTATUS values both stand-ins use, with the numbers Windows gives
// them: written once here. The kernel stand-in spells them as the WDK does
// (STATUS_PENDING), the Win32 stand-in as nt::pending; both take the numbers
// from this table. Freestanding, so kernel code may include it.
#pragma once

#include <stdint.h>

namespace ostrel::nt_status_values {

inline constexpr uint32_t success = 0x00000000;
inline constexpr uint32_t alerted = 0x00000101;
inline constexpr uint32_t timeout = 0x00000102;
inline constexpr uint32_t pending = 0x00000103;
inline constexpr uint32_t object_name_exists = 0x40000000;
inline constexpr uint32_t buffer_overflow = 0x80000005;
inline constexpr uint32_t device_busy = 0x80000011;
inline constexpr uint32_t no_more_entries = 0x8000001A;
inline constexpr uint32_t unsuccessful = 0xC0000001;
inline constexpr uint32_t not_implemented = 0xC0000002;
inline constexpr uint32_t access_violation = 0xC0000005;
inline constexpr uint32_t invalid_handle = 0xC0000008;
inline constexpr uint32_t invalid_parameter = 0xC000000D;
inline constexpr uint32_t no_such_device = 0xC000000E;
inline constexpr uint32_t invalid_device_request = 0xC0000010;
inline constexpr uint32_t end_of_file = 0xC0000011;
inline constexpr uint32_t no_memory = 0xC0000017;
inline constexpr uint32_t access_denied = 0xC0000022;
inline constexpr uint32_t buffer_too_small = 0xC0000023;
inline constexpr uint32_t object_type_mismatch = 0xC0000024;
inline constexpr uint32_t object_name_not_found = 0xC0000034;
inline constexpr uint32_t object_name_collision = 0xC0000035;
inline constexpr uint32_t device_already_attached = 0xC0000038;
inline constexpr uint32_t object_path_not_found = 0xC000003A;
inline constexpr uint32_t data_error = 0xC000003E;
inline constexpr uint32_t sharing_violation = 0xC0000043;
inline constexpr uint32_t revision_mismatch = 0xC0000059;
inline constexpr uint32_t disk_full = 0xC000007F;
inline constexpr uint32_t insufficient_resources = 0xC000009A;
inline constexpr uint32_t device_data_error = 0xC000009C;
inline constexpr uint32_t device_not_connected = 0xC000009D;
inline constexpr uint32_t media_write_protected = 0xC00000A2;
inline constexpr uint32_t io_timeout = 0xC00000B5;
inline constexpr uint32_t file_is_a_directory = 0xC00000BA;
inline constexpr uint32_t not_supported = 0xC00000BB;
inline constexpr uint32_t device_does_not_exist = 0xC00000C0;
inline constexpr uint32_t directory_not_empty = 0xC0000101;
inline constexpr uint32_t name_too_long = 0xC0000106;
inline constexpr uint32_t too_many_opened_files = 0xC000011F;
inline constexpr uint32_t cancelled = 0xC0000120;
inline constexpr uint32_t pipe_broken = 0xC000014B;
inline constexpr uint32_t io_device_error = 0xC0000185;
inline constexpr uint32_t invalid_buffer_size = 0xC0000206;
inline constexpr uint32_t connection_reset = 0xC000020D;
inline constexpr uint32_t not_found = 0xC0000225;
inline constexpr uint32_t connection_refused = 0xC0000236;
inline constexpr uint32_t file_too_large = 0xC0000904;

}  // namespace ostrel::nt_status_values
