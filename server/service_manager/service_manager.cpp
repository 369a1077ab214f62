#include "server/service_manager/service_manager.h"

#if OSTREL_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ostrel::server::service_manager {

#if OSTREL_WITH_SYSTEMD
void notify_ready(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}
void notify_stopping() {
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}
#else
void notify_ready(const std::string&) {}
void notify_stopping() {}
#endif

}  // namespace ostrel::server::service_manager
