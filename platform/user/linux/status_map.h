// How the layer turns Linux errors into what a Windows caller sees.
//
// Windows reports an operation's result as an NTSTATUS (in OVERLAPPED.Internal)
// and as a Win32 error code (GetLastError, a completion routine's first
// argument). The layer keeps both: errno values map to an NTSTATUS, and every
// NTSTATUS maps to its Win32 code as RtlNtStatusToDosError maps it.
#pragma once

#include <cstdint>

#include "platform/shared/nt_status_values.h"
#include "platform/user/win32.h"

namespace ostrel::user {

using ntstatus = std::uint32_t;

// The NTSTATUS values the layer produces or meets, from the table both
// stand-ins share.
namespace nt = ostrel::nt_status_values;

// NT_SUCCESS: success and informational values.
constexpr bool status_succeeded(ntstatus status) {
    return static_cast<std::int32_t>(status) >= 0;
}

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

}  // namespace ostrel::user
