// What HwStartIo answers at once, and what it hands to the adapter worker:
// address checks of EXECUTE_SCSI, the other functions, adapter-level power
// and PnP requests, SHUTDOWN, and blocks whose extended header is not
// understood.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace ostrel::driver::testing {
namespace {

using ostrel::port::header_fault;
using ostrel::port::scsi_address;

// `program` owns target 0.
using addressing = driver_with_program;

// ---- EXECUTE_SCSI: the address tests, in their order ----

struct address_case {
    const char* name;
    scsi_address address;
    UCHAR srb_status;
};

const address_case address_cases[] = {
    {"path_1", {1, 0, 0}, SRB_STATUS_INVALID_PATH_ID},
    {"target_16", {0, 16, 0}, SRB_STATUS_INVALID_TARGET_ID},
    {"target_255", {0, 255, 0}, SRB_STATUS_INVALID_TARGET_ID},
    {"lun_1_of_target_0", {0, 0, 1}, SRB_STATUS_INVALID_LUN},
    {"target_3_without_a_client", {0, 3, 0}, SRB_STATUS_NO_DEVICE},
    // The first failing test decides.
    {"path_before_target", {1, 16, 1}, SRB_STATUS_INVALID_PATH_ID},
    {"target_before_lun", {0, 16, 1}, SRB_STATUS_INVALID_TARGET_ID},
    {"lun_before_client", {0, 3, 1}, SRB_STATUS_INVALID_LUN},
};

class address_checks : public addressing,
                       public ::testing::WithParamInterface<std::tuple<address_case, block_form>> {};

TEST_P(address_checks, CompleteAtOnceWithoutReachingTheProgram) {
    const auto& [shape, form] = GetParam();
    scsi_request request = test_unit_ready(0, form);
    request.address = shape.address;
    scsi_ticket ticket = submit(request);
    ASSERT_TRUE(ticket.peek()) << "HwStartIo did not complete the block itself";
    EXPECT_EQ(ticket.wait().srb_status, shape.srb_status);

    // Nothing reached the program: its next fetch gets the next command.
    expect_served_by(*program, 0, form);
}

INSTANTIATE_TEST_SUITE_P(addresses, address_checks,
                         ::testing::Combine(::testing::ValuesIn(address_cases),
                                            ::testing::Values(block_form::legacy, block_form::extended)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == block_form::legacy ? "_legacy" : "_extended");
                         });

// An empty CDB is refused after the address tests, before the client lookup.
struct empty_cdb_case {
    const char* name;
    scsi_address address;
    UCHAR srb_status;
};

const empty_cdb_case empty_cdb_cases[] = {
    {"on_the_programs_target", {0, 0, 0}, SRB_STATUS_INVALID_REQUEST},
    {"on_a_target_without_client", {0, 3, 0}, SRB_STATUS_INVALID_REQUEST},
    {"lun_checked_first", {0, 0, 1}, SRB_STATUS_INVALID_LUN},
};

class empty_cdb : public addressing,
                  public ::testing::WithParamInterface<std::tuple<empty_cdb_case, block_form>> {};

TEST_P(empty_cdb, CompletesAtOnce) {
    const auto& [shape, form] = GetParam();
    scsi_request request = test_unit_ready(0, form);
    request.address = shape.address;
    request.cdb.clear();
    request.allow_empty_cdb = true;
    scsi_ticket ticket = submit(request);
    ASSERT_TRUE(ticket.peek()) << "HwStartIo did not complete the block itself";
    EXPECT_EQ(ticket.wait().srb_status, shape.srb_status);
}

INSTANTIATE_TEST_SUITE_P(cdbs, empty_cdb,
                         ::testing::Combine(::testing::ValuesIn(empty_cdb_cases),
                                            ::testing::Values(block_form::legacy, block_form::extended)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == block_form::legacy ? "_legacy" : "_extended");
                         });

// ---- functions other than EXECUTE_SCSI ----

struct function_case {
    const char* name;
    UCHAR function;
    bool adapter_level;
    header_fault fault;
    UCHAR srb_status;
};

const function_case function_cases[] = {
    // Nothing is cached in the driver; SYNCHRONIZE CACHE goes to the program.
    {"flush", SRB_FUNCTION_FLUSH, false, header_fault::none, SRB_STATUS_SUCCESS},
    {"abort_command", SRB_FUNCTION_ABORT_COMMAND, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"release_recovery", SRB_FUNCTION_RELEASE_RECOVERY, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"reset_bus", SRB_FUNCTION_RESET_BUS, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"reset_device", SRB_FUNCTION_RESET_DEVICE, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"terminate_io", SRB_FUNCTION_TERMINATE_IO, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"reset_logical_unit", SRB_FUNCTION_RESET_LOGICAL_UNIT, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"unit_power", SRB_FUNCTION_POWER, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    {"unit_pnp", SRB_FUNCTION_PNP, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
    // On the adapter worker.
    {"adapter_power", SRB_FUNCTION_POWER, true, header_fault::none, SRB_STATUS_SUCCESS},
    {"adapter_pnp", SRB_FUNCTION_PNP, true, header_fault::none, SRB_STATUS_SUCCESS},
    {"shutdown", SRB_FUNCTION_SHUTDOWN, false, header_fault::none, SRB_STATUS_SUCCESS},
    {"wmi", SRB_FUNCTION_WMI, false, header_fault::none, SRB_STATUS_BAD_FUNCTION},
};

class functions : public addressing, public ::testing::WithParamInterface<std::tuple<function_case, block_form>> {};

TEST_P(functions, CompleteWithTheirStatus) {
    const auto& [shape, form] = GetParam();
    function_request request;
    request.function = shape.function;
    request.adapter_level = shape.adapter_level;
    request.fault = shape.fault;
    request.form = form;
    EXPECT_EQ(run(request).srb_status, shape.srb_status);
}

INSTANTIATE_TEST_SUITE_P(functions, functions,
                         ::testing::Combine(::testing::ValuesIn(function_cases),
                                            ::testing::Values(block_form::legacy, block_form::extended)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == block_form::legacy ? "_legacy" : "_extended");
                         });

TEST_F(addressing, IoControlIsAnAdapterRequestTheDriverDoesNotServe) {
    function_request request;
    request.function = SRB_FUNCTION_IO_CONTROL;
    request.form = block_form::legacy;
    EXPECT_EQ(run(request).srb_status, SRB_STATUS_BAD_FUNCTION);
}

// An extended block whose header is not understood leaves the view in its
// reset state: not addressed, no function. The adapter worker fails it.
class unreadable_header : public addressing, public ::testing::WithParamInterface<header_fault> {};

TEST_P(unreadable_header, IsCompletedAsABadFunction) {
    function_request request;
    request.function = SRB_FUNCTION_FLUSH;  // would succeed if the header were read
    request.form = block_form::extended;
    request.fault = GetParam();
    EXPECT_EQ(run(request).srb_status, SRB_STATUS_BAD_FUNCTION);
}

INSTANTIATE_TEST_SUITE_P(faults, unreadable_header,
                         ::testing::Values(header_fault::length, header_fault::signature, header_fault::version));

TEST_F(addressing, ResetLogicalUnitLeavesTheTargetsCommandsAlone) {
    scsi_ticket outstanding = submit(test_unit_ready());
    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);

    function_request reset;
    reset.function = SRB_FUNCTION_RESET_LOGICAL_UNIT;
    EXPECT_EQ(run(reset).srb_status, SRB_STATUS_BAD_FUNCTION);
    EXPECT_FALSE(outstanding.peek());

    ASSERT_EQ(program->complete({.tag = command.header.tag}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(outstanding).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(addressing, FlushCompletesEvenForATargetWithoutClient) {
    function_request flush;
    flush.function = SRB_FUNCTION_FLUSH;
    flush.address.target = 5;
    scsi_ticket ticket = submit(flush);
    ASSERT_TRUE(ticket.peek());
    EXPECT_EQ(ticket.wait().srb_status, SRB_STATUS_SUCCESS);
}

// ---- SHUTDOWN ----

TEST_F(addressing, ShutdownEndsEveryClientOnceAndTheAdapterServesOn) {
    auto second = attached_program();  // target 1
    service_ticket pended = program->start_fetch();
    scsi_ticket issued = submit(test_unit_ready(1));
    fetched command = second->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);

    function_request shutdown;
    shutdown.function = SRB_FUNCTION_SHUTDOWN;
    EXPECT_EQ(run(shutdown).srb_status, SRB_STATUS_SUCCESS);
    // The clients were ended before SHUTDOWN completed.
    ASSERT_TRUE(pended.peek());
    EXPECT_EQ(pended.wait().status, STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(issued.peek());
    EXPECT_EQ(issued.wait().srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(program->fetch().status, STATUS_DEVICE_NOT_CONNECTED);

    EXPECT_EQ(run(shutdown).srb_status, SRB_STATUS_SUCCESS) << "a second SHUTDOWN does nothing";

    // The interface stays enabled: a program attaches again and gets target 0.
    EXPECT_EQ(ostrel::kernel::control::enabled_interfaces(adapter_interface).size(), 1u);
    serving_program again(host, adapter);
    ASSERT_EQ(again.attach(), STATUS_SUCCESS);
    expect_served_by(again, 0);

    // A second SHUTDOWN after the first left the new client alone.
    EXPECT_EQ(run(shutdown).srb_status, SRB_STATUS_SUCCESS);
    expect_served_by(again, 0);
}

}  // namespace
}  // namespace ostrel::driver::testing
