// The commands of `ostrel-host ctl`, parsed from their arguments. The same
// parser checks them in the client (a bad command never reaches the host)
// and in the host (which trusts nobody).
//
//   list                                         adapters, their programs and present disks
//   stats [ADAPTER [TARGET]]                     per-disk counters and latency
//   scsi ADAPTER TARGET CDB-HEX [--in N] [--out-hex HEX | --in-file PATH] [--out-file PATH]
//                                                one CDB to path 0, TARGET, LUN 0
//   shutdown ADAPTER                             SCSI SHUTDOWN to the adapter
//   remove ADAPTER                               remove the adapter
//   add                                          add an adapter
// and --json anywhere among them: the answer as one JSON object.
//
// The files of scsi are the client's: it reads --in-file into the data-out
// it sends, and asks the host (--data-apart) for the data-in on a last line
// of its own, which it writes to --out-file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::server::operator_control {

inline constexpr const char* control_usage =
    "usage: ostrel-host [--device-dir DIR] ctl [--json] list | stats [ADAPTER [TARGET]] |\n"
    "         scsi ADAPTER TARGET CDB-HEX [--in N] [--out-hex HEX | --in-file PATH] [--out-file PATH] |\n"
    "         shutdown ADAPTER | remove ADAPTER | add";

// Exit codes of the client.
inline constexpr int control_succeeded = 0;  // and for scsi: GOOD
inline constexpr int control_failed = 1;     // the command could not be carried out
inline constexpr int control_misused = 2;
inline constexpr int control_check_condition = 3;  // scsi: CHECK CONDITION, sense decoded
inline constexpr int control_not_good = 4;         // scsi: another status, or an SrbStatus not SUCCESS

// The host's answer to scsi --data-apart ends in this line, with the data-in in hex.
inline constexpr const char* data_apart_prefix = "data-apart ";

// The largest data-in length an operator may ask for.
inline constexpr std::uint32_t most_data_in = 16 * 1024 * 1024;
// The largest data-out (--in-file): its hex must fit in one request.
inline constexpr std::size_t most_data_out = 2 * 1024 * 1024;

namespace control {

struct list {};
struct stats {
    std::optional<unsigned> adapter;
    std::optional<unsigned> target;
};
struct scsi {
    unsigned adapter = 0;
    std::uint8_t target = 0;
    std::vector<std::uint8_t> cdb;
    std::uint32_t data_in_length = 0;
    std::vector<std::uint8_t> data_out;
    std::optional<std::string> in_file;   // the client's: data-out from this file
    std::optional<std::string> out_file;  // the client's: data-in to this file
    bool data_apart = false;              // the data-in on a last line of its own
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

using command = std::variant<list, stats, scsi, shutdown, remove, add, misuse>;

struct request {
    command what;
    bool json = false;
};

request parse(const std::vector<std::string>& arguments);

// The hex text's bytes; nullopt when it is not an even number of hex digits.
std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view text);

// Lower-case hex, two digits a byte.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace control
}  // namespace ostrel::server::operator_control
