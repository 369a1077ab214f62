// The Win32 subset that kelvad uses. On Windows these are the SDK's own
// headers; on Linux they are declared by our stand-in under linux/.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <shlobj.h>
#include <cfgmgr32.h>
#include "platform/user/windows/sdk_gaps.h"
#else
#include "platform/user/linux/win32_types.h"
#include "platform/user/linux/win32_api.h"
#endif
