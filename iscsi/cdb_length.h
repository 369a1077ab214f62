// The length of a CDB from its operation code's group (SPC-4 4.2.5.1): the
// one piece of SCSI the front end needs, to know how many bytes of the
// 16-byte CDB field to hand on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel::iscsi {

// The longest CDB there is (a variable length CDB: 8 bytes and up to 252
// more), and the longest the port takes.
inline constexpr std::size_t longest_cdb = 260;

// nullopt for the groups without a fixed length (3: variable length and
// reserved, 6 and 7: vendor specific): the whole CDB field, and an Extended
// CDB AHS if one came, is the command.
std::optional<std::uint8_t> cdb_length_for_opcode(std::uint8_t operation_code);

// Only a code without a fixed length may be longer than the 16-byte field
// and so come with an Extended CDB AHS: for any other, bytes past its own
// length would make the disk read the CDB in a layout of another size.
bool cdb_may_exceed_field(std::uint8_t operation_code);

}  // namespace ostrel::iscsi
