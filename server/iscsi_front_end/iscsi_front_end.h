// The iSCSI target as a front end of ostrel-host: its options (--iscsi
// ADDR:PORT, --no-iscsi, --iscsi-base, the CHAP user and where its secret
// is) and the target over the port host's request path. It listens on
// 127.0.0.1:3260 unless told otherwise, and never beyond loopback unless an
// address says so.
#pragma once

#include "server/front_end_kind.h"

namespace ostrel::server::iscsi_front_end {

front_end_kind iscsi_front_end_kind();

}  // namespace ostrel::server::iscsi_front_end
