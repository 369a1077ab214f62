// Telling systemd how the host is doing (sd_notify): READY once every
// adapter's interface is published, STOPPING when it begins to stop. Does
// nothing when the host was not started by a service manager (no
// NOTIFY_SOCKET), or was built without libsystemd.
#pragma once

#include <string>

namespace ostrel::server::service_manager {

void notify_ready(const std::string& status);
void notify_stopping();

}  // namespace ostrel::server::service_manager
