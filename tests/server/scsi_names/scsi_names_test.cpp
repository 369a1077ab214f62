// What ctl prints beside the hex: SrbStatus and status names, and sense
// data decoded in both formats.
#include <gtest/gtest.h>

#include "server/scsi_names/scsi_names.h"

namespace ostrel::server::testing {
namespace {

// The room is tested from the inside.
using namespace ostrel::server::scsi_names;

TEST(ScsiNames, StatusesAreNamedWithTheirFlags) {
    struct row {
        std::uint8_t srb_status;
        const char* name;
    } rows[] = {
        {0x01, "SRB_STATUS_SUCCESS"},
        {0x84, "SRB_STATUS_ERROR|AUTOSENSE_VALID"},
        {0x14, "SRB_STATUS_PHASE_SEQUENCE_FAILURE"},  // every failing SCSI status of the driver
        {0x48, "SRB_STATUS_NO_DEVICE|QUEUE_FROZEN"},
        {0x3e, "unknown"},
    };
    for (const auto& r : rows) EXPECT_EQ(srb_status_name(r.srb_status), r.name) << int(r.srb_status);
    EXPECT_EQ(scsi_status_name(0x02), "CHECK CONDITION");
    EXPECT_EQ(scsi_status_name(0x28), "TASK SET FULL");
    EXPECT_EQ(scsi_status_name(0x01), "unknown");
}

TEST(ScsiNames, SenseIsDecodedInEitherFormat) {
    struct row {
        const char* what;
        std::vector<std::uint8_t> sense;
        std::optional<std::string> described;
    } rows[] = {
        {"fixed, current",
         {0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0},
         "ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (asc 0x20 ascq 0x00)"},
        {"fixed, deferred, valid bit set",
         {0xf1, 0, 0x03, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0},
         "MEDIUM ERROR, UNRECOVERED READ ERROR (asc 0x11 ascq 0x00)"},
        {"descriptor", {0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0}, "UNIT ATTENTION, POWER ON, RESET, OR BUS DEVICE RESET OCCURRED (asc 0x29 ascq 0x00)"},
        {"code not in the table", {0x72, 0x05, 0x99, 0x42}, "ILLEGAL REQUEST (asc 0x99 ascq 0x42)"},
        // Too short for ASC and ASCQ: the key alone.
        {"fixed, cut short", {0x70, 0, 0x02, 0, 0, 0, 0, 0}, "NOT READY, NO ADDITIONAL SENSE INFORMATION (asc 0x00 ascq 0x00)"},
        {"neither format", {0x7f, 0x05, 0x20, 0x00}, std::nullopt},
        {"descriptor, cut short", {0x72, 0x05}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto decoded = decode_sense(r.sense);
        ASSERT_EQ(decoded.has_value(), r.described.has_value());
        if (decoded) EXPECT_EQ(describe_sense(*decoded), *r.described);
    }
}

}  // namespace
}  // namespace ostrel::server::testing
