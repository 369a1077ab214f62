#include "tests/iscsi/ram_disk_commands.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "iscsi/byte_order.h"
#include "iscsi/completion_mapping.h"
#include "iscsi/scsi_codes.h"

namespace ostrel::iscsi::testing {
namespace {

constexpr std::size_t disk_bytes = std::size_t{ram_disk_block_size} * ram_disk_block_count;


// Operation codes the fake answers.
enum : std::uint8_t {
    op_test_unit_ready = 0x00,
    op_inquiry = 0x12,
    op_mode_sense6 = 0x1a,
    op_read_capacity10 = 0x25,
    op_read10 = 0x28,
    op_write10 = 0x2a,
    op_read16 = 0x88,
    op_write16 = 0x8a,
    op_service_action_in16 = 0x9e,
    op_report_luns = 0xa0,
};
constexpr std::uint8_t sa_read_capacity16 = 0x10;

constexpr sense_code invalid_opcode{0x05, 0x20, 0x00};
constexpr sense_code lba_out_of_range{0x05, 0x21, 0x00};

std::uint8_t srb(srb_status s) { return static_cast<std::uint8_t>(s); }

scsi_result good(std::vector<std::uint8_t> data, std::uint32_t asked) {
    scsi_result r;
    r.srb_status = srb(srb_status::success);
    if (data.size() > asked) data.resize(asked);
    r.residual = asked - static_cast<std::uint32_t>(data.size());
    if (r.residual) r.srb_status = srb(srb_status::data_overrun);
    r.data_in = std::move(data);
    return r;
}

// CHECK CONDITION the way the driver completes it: SRB_STATUS_ERROR with
// autosense valid, ScsiStatus CHECK CONDITION.
scsi_result check_condition(sense_code code) {
    scsi_result r;
    r.srb_status = srb(srb_status::error) | srb_status_autosense_valid;
    r.scsi_status = static_cast<std::uint8_t>(scsi_status::check_condition);
    r.sense = fixed_format_sense(code);
    return r;
}

scsi_result inquiry(const std::vector<std::uint8_t>& cdb, std::uint32_t asked) {
    const bool evpd = cdb[1] & 1;
    const std::uint8_t page = cdb[2];
    std::vector<std::uint8_t> d;
    if (!evpd) {
        d.assign(36, 0);
        d[2] = 0x06;  // SPC-4
        d[3] = 0x02;  // response data format
        d[4] = 36 - 5;
        std::memcpy(&d[8], "OSTREL  ", 8);
        std::memcpy(&d[16], "RAM DISK        ", 16);
        std::memcpy(&d[32], "0001", 4);
    } else if (page == 0x00) {
        d = {0, 0x00, 0, 3, 0x00, 0x80, 0xb0};
    } else if (page == 0x80) {
        d = {0, 0x80, 0, 8, 'F', 'A', 'K', 'E', '0', '0', '0', '1'};
    } else if (page == 0xb0) {
        d.assign(64, 0);
        d[1] = 0xb0;
        store_be16(&d[2], 60);
        store_be32(&d[8], 2048);  // maximum transfer length in blocks: 8 MiB
    } else {
        return check_condition(sense_invalid_field_in_cdb);
    }
    return good(std::move(d), std::min<std::uint32_t>(asked, load_be16(&cdb[3])));
}

}  // namespace

ram_disk_memory::ram_disk_memory() {
    // Untouched pages cost nothing: only what a test writes is memory.
    void* p = ::mmap(nullptr, disk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("no memory for a RAM disk");
    bytes_ = static_cast<std::uint8_t*>(p);
}

ram_disk_memory::~ram_disk_memory() { ::munmap(bytes_, disk_bytes); }

scsi_result run_ram_disk_command(const std::vector<std::uint8_t>& cdb, const std::vector<std::uint8_t>& data_out,
                                 std::uint32_t data_in_length, std::uint8_t* disk) {
    const std::uint32_t asked = data_in_length;
    switch (cdb[0]) {
    case op_test_unit_ready:
        return good({}, 0);
    case op_inquiry:
        return inquiry(cdb, asked);
    case op_mode_sense6: {
        // Header only: no block descriptor, no pages beyond what was asked.
        std::vector<std::uint8_t> d{3, 0, 0, 0};
        return good(std::move(d), std::min<std::uint32_t>(asked, cdb[4]));
    }
    case op_read_capacity10: {
        std::vector<std::uint8_t> d(8);
        store_be32(&d[0], ram_disk_block_count - 1);
        store_be32(&d[4], ram_disk_block_size);
        return good(std::move(d), asked);
    }
    case op_service_action_in16: {
        if ((cdb[1] & 0x1f) != sa_read_capacity16) return check_condition(invalid_opcode);
        std::vector<std::uint8_t> d(32);
        store_be64(&d[0], ram_disk_block_count - 1);
        store_be32(&d[8], ram_disk_block_size);
        return good(std::move(d), std::min<std::uint32_t>(asked, load_be32(&cdb[10])));
    }
    case op_report_luns: {
        std::vector<std::uint8_t> d(16);
        store_be32(&d[0], 8);  // one LUN entry, LUN 0
        return good(std::move(d), std::min<std::uint32_t>(asked, load_be32(&cdb[6])));
    }
    case op_read10:
    case op_read16:
    case op_write10:
    case op_write16: {
        const bool sixteen = cdb[0] == op_read16 || cdb[0] == op_write16;
        const bool write = cdb[0] == op_write10 || cdb[0] == op_write16;
        const std::uint64_t lba = sixteen ? load_be64(&cdb[2]) : load_be32(&cdb[2]);
        const std::uint32_t count = sixteen ? load_be32(&cdb[10]) : load_be16(&cdb[7]);
        // A transfer may end exactly at the last block.
        if (lba > ram_disk_block_count || count > ram_disk_block_count - lba) return check_condition(lba_out_of_range);
        const std::size_t bytes = std::size_t{count} * ram_disk_block_size;
        std::uint8_t* at = disk + lba * ram_disk_block_size;
        if (write) {
            const std::size_t given = std::min(bytes, data_out.size());
            // An empty data-out has no storage: memcpy must not see its null pointer.
            if (given > 0) std::memcpy(at, data_out.data(), given);
            scsi_result w;
            w.srb_status = srb(srb_status::success);
            w.residual = static_cast<std::uint32_t>(data_out.size() - given);
            return w;
        }
        scsi_result rd;
        rd.srb_status = srb(srb_status::success);
        const std::size_t given = std::min<std::size_t>(bytes, asked);
        rd.data_in.assign(at, at + given);
        if (bytes > asked) {
            rd.overflow = true;
            rd.residual = static_cast<std::uint32_t>(bytes - asked);
        } else {
            rd.residual = static_cast<std::uint32_t>(asked - bytes);
        }
        return rd;
    }
    default:
        return check_condition(invalid_opcode);
    }
}

}  // namespace ostrel::iscsi::testing
