// Windows share modes between every opener of a file, across processes.
//
// Each open records what it does and what it denies as shared
// open-file-description locks on four bytes far beyond any data:
//   "reads", "writes", "denies reading", "denies writing".
// An open is refused when it does what another open denies, or denies what
// another open does. Recording first and checking afterwards means two
// racing opens can both fail but never both succeed in conflict.
// Locks belong to the open file description, so they end with the last
// descriptor of that open, in whatever process.
#pragma once

namespace ostrel::user {

enum class share_result { admitted, violation, not_recorded };

// `descriptor` must be open for reading to record anything (a shared lock
// needs it); an open that is not is admitted without being recorded.
share_result admit_open(int descriptor, bool reads, bool writes, bool shares_read, bool shares_write);

}  // namespace ostrel::user
