// The small command set of the tests' RAM disks (65536 blocks of 4096 bytes),
// answered as the port completes a command: SrbStatus, ScsiStatus, sense,
// data-in and residual. Shared by the fake port and by the serving program
// that the tests play behind the real driver.
#pragma once

#include <cstdint>
#include <vector>

#include "iscsi/iscsi_backend.h"

namespace ostrel::iscsi::testing {

inline constexpr std::uint32_t ram_disk_block_size = 4096;
inline constexpr std::uint32_t ram_disk_block_count = 65536;

// The bytes of one RAM disk.
class ram_disk_memory {
public:
    ram_disk_memory();
    ~ram_disk_memory();
    ram_disk_memory(const ram_disk_memory&) = delete;
    ram_disk_memory& operator=(const ram_disk_memory&) = delete;
    std::uint8_t* bytes() const { return bytes_; }

private:
    std::uint8_t* bytes_ = nullptr;
};

// TEST UNIT READY, INQUIRY (standard data, VPD pages 0x00, 0x80, 0xb0), MODE
// SENSE(6), READ CAPACITY(10) and (16), READ and WRITE (10) and (16), REPORT
// LUNS; anything else is CHECK CONDITION, INVALID COMMAND OPERATION CODE.
scsi_result run_ram_disk_command(const std::vector<std::uint8_t>& cdb, const std::vector<std::uint8_t>& data_out,
                                 std::uint32_t data_in_length, std::uint8_t* disk);

}  // namespace ostrel::iscsi::testing
