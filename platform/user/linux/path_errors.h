// Win32 codes for failures of calls that name a path.
#pragma once

#include <string>

#include "platform/user/win32.h"

namespace ostrel::user {

// The Win32 code for `error` (an errno) from a call on `path`. Linux says
// ENOENT both for a missing file and for a missing directory on the way to
// it; Windows tells them apart (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND),
// and so does this by looking at the parent directory.
DWORD error_for_path(int error, const std::string& path);

}  // namespace ostrel::user
