// The layer's side of fault injection: each injectable call asks whether it
// is to fail, and with which error.
#pragma once

#include <optional>

#include "platform/user/fault_injection.h"

namespace ostrel::user {

// The error the call is to fail with, if an injection armed for it fires
// now. Costs one relaxed atomic load while nothing is armed.
std::optional<DWORD> injected_fault(ostrel::user::fault::call which) noexcept;

}  // namespace ostrel::user
