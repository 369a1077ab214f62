// How the layer turns Linux errors into what a Windows caller sees.
//
// Windows reports an operation's result as an NTSTATUS (in OVERLAPPED.Internal)
// and as a Win32 error code (GetLastError, a completion routine's first
// argument). The layer keeps both: errno values map to an NTSTATUS, and every
// NTSTATUS maps to its Win32 code as RtlNtStatusToDosError maps it.
#pragma once

#include <cstdint>

#include "platform/user/win32.h"

namespace platform_user {

using ntstatus = std::uint32_t;

// The NTSTATUS values the layer produces or meets.
namespace nt {
inline constexpr ntstatus success = 0x00000000;
inline constexpr ntstatus pending = 0x00000103;
inline constexpr ntstatus buffer_overflow = 0x80000005;
inline constexpr ntstatus device_busy = 0x80000011;
inline constexpr ntstatus no_more_entries = 0x8000001A;
inline constexpr ntstatus unsuccessful = 0xC0000001;
inline constexpr ntstatus not_implemented = 0xC0000002;
inline constexpr ntstatus access_violation = 0xC0000005;
inline constexpr ntstatus invalid_handle = 0xC0000008;
inline constexpr ntstatus invalid_parameter = 0xC000000D;
inline constexpr ntstatus no_such_device = 0xC000000E;
inline constexpr ntstatus invalid_device_request = 0xC0000010;
inline constexpr ntstatus end_of_file = 0xC0000011;
inline constexpr ntstatus no_memory = 0xC0000017;
inline constexpr ntstatus access_denied = 0xC0000022;
inline constexpr ntstatus buffer_too_small = 0xC0000023;
inline constexpr ntstatus object_name_not_found = 0xC0000034;
inline constexpr ntstatus object_name_collision = 0xC0000035;
inline constexpr ntstatus device_already_attached = 0xC0000038;
inline constexpr ntstatus object_path_not_found = 0xC000003A;
inline constexpr ntstatus data_error = 0xC000003E;
inline constexpr ntstatus sharing_violation = 0xC0000043;
inline constexpr ntstatus disk_full = 0xC000007F;
inline constexpr ntstatus insufficient_resources = 0xC000009A;
inline constexpr ntstatus device_data_error = 0xC000009C;
inline constexpr ntstatus device_not_connected = 0xC000009D;
inline constexpr ntstatus media_write_protected = 0xC00000A2;
inline constexpr ntstatus io_timeout = 0xC00000B5;
inline constexpr ntstatus file_is_a_directory = 0xC00000BA;
inline constexpr ntstatus not_supported = 0xC00000BB;
inline constexpr ntstatus directory_not_empty = 0xC0000101;
inline constexpr ntstatus name_too_long = 0xC0000106;
inline constexpr ntstatus too_many_opened_files = 0xC000011F;
inline constexpr ntstatus cancelled = 0xC0000120;
inline constexpr ntstatus pipe_broken = 0xC000014B;
inline constexpr ntstatus io_device_error = 0xC0000185;
inline constexpr ntstatus not_found = 0xC0000225;
inline constexpr ntstatus invalid_buffer_size = 0xC0000206;
inline constexpr ntstatus connection_reset = 0xC000020D;
inline constexpr ntstatus connection_refused = 0xC0000236;
inline constexpr ntstatus file_too_large = 0xC0000904;
}  // namespace nt

// NT_SUCCESS: success and informational values.
constexpr bool status_succeeded(ntstatus status) { return static_cast<std::int32_t>(status) >= 0; }

// The NTSTATUS for an errno value; nt::unsuccessful for one without a row.
ntstatus status_from_errno(int error) noexcept;

// The Win32 code for an NTSTATUS, as RtlNtStatusToDosError gives it;
// ERROR_MR_MID_NOT_FOUND for a value without a row.
DWORD error_from_status(ntstatus status) noexcept;

// The Win32 code a Windows caller would see for an errno value.
DWORD error_from_errno(int error) noexcept;

// An NTSTATUS that maps back to a Win32 code, for completions whose error is
// given as a Win32 code (fault injection); nt::unsuccessful when none does.
ntstatus status_from_error(DWORD error) noexcept;

}  // namespace platform_user
