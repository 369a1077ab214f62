// What a front end of ostrel-host is to the program: its options and how it
// is made. The seam where a front end plugs in: each front end's folder
// exports its kind through a header that includes this one, and the table
// of kinds (front_ends.cpp) lists them.
#pragma once

#include <functional>
#include <memory>

#include "server/command_line.h"
#include "server/host_service.h"

namespace ostrel::server {

struct front_end_kind {
    option_table options;  // its options, read into its own settings
    option_check check;    // what is wrong with them together; may be empty
    // The front end for this host, as its options configured it; null when
    // they turned it off. Called once the command line is parsed.
    std::function<std::unique_ptr<front_end>(host_service& service)> make;
};

}  // namespace ostrel::server
