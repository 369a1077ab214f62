// The commands of `ostrel-host ctl`, parsed from their arguments. The same
// parser checks them in the client (a bad command never reaches the host)
// and in the host (which trusts nobody).
//
//   list                                         adapters and their present disks
//   scsi ADAPTER TARGET CDB-HEX [--in N] [--out-hex HEX]
//                                                one CDB to path 0, TARGET, LUN 0
//   shutdown ADAPTER                             SCSI SHUTDOWN to the adapter
//   remove ADAPTER                               remove the adapter
//   add                                          add an adapter
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ostrel_host {

inline constexpr const char* control_usage =
    "usage: ostrel-host [--device-dir DIR] ctl list | scsi ADAPTER TARGET CDB-HEX [--in N] [--out-hex HEX] | "
    "shutdown ADAPTER | remove ADAPTER | add";

// Exit codes of the client.
inline constexpr int control_succeeded = 0;
inline constexpr int control_failed = 1;
inline constexpr int control_misused = 2;

// The largest data-in length an operator may ask for.
inline constexpr std::uint32_t most_data_in = 16 * 1024 * 1024;

namespace control {

struct list {};
struct scsi {
    unsigned adapter = 0;
    std::uint8_t target = 0;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_in_length = 0;
    std::vector<std::uint8_t> data_out;
};
struct shutdown {
    unsigned adapter = 0;
};
struct remove {
    unsigned adapter = 0;
};
struct add {};
struct misuse {
    std::string reason;  // what was wrong, for the line before the usage
};

using command = std::variant<list, scsi, shutdown, remove, add, misuse>;

command parse(const std::vector<std::string>& arguments);

// Lower-case hex, two digits a byte.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace control
}  // namespace ostrel_host
