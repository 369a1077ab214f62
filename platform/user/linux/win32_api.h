// Win32 functions of the stand-in: same names, signatures and observable
// behaviour as on Windows, for the subset the product uses.
#pragma once

#include "platform/user/linux/win32_types.h"
