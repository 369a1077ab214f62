// Compiles the protocol's layout checks into user-mode code; the driver's own
// build checks them again in kernel mode.
#include "protocol/ostrel_protocol.h"
