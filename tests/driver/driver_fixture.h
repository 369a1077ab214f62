// A port host with the ostrel driver loaded and one adapter, for tests that
// play Storport's clients (request blocks) and the serving program (service
// requests). Unloading at the end checks that no system thread and no pool
// block is left: a leak fails the test with a bug check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "driver/ostrel_driver.h"
#include "platform/port/port_host.h"
#include "platform/kernel/linux/kernel_control.h"
#include "tests/driver/driver_pool_tag.h"
#include "tests/driver/serving_program.h"
#include "tests/scsi/operation_codes.h"

namespace ostrel::driver::testing {

using ostrel::port::block_form;
using ostrel::port::function_request;
using ostrel::port::scsi_request;
using ostrel::port::scsi_result;
using ostrel::port::scsi_ticket;

inline constexpr GUID adapter_interface = {0x3d64181a, 0x9697, 0x4e38, {0x90, 0x8e, 0x2f, 0xa0, 0x1c, 0x85, 0xe4, 0x37}};

// The driver reads no operation code: they only make the CDBs recognisable.
namespace op = ostrel::scsi::testing::op;

// A CDB of `length` bytes starting with `operation`; the other bytes count
// up from 1 so that a copy that is cut short or shifted shows.
inline std::vector<uint8_t> cdb_of(uint8_t operation, size_t length) {
    std::vector<uint8_t> cdb(length);
    cdb[0] = operation;
    for (size_t i = 1; i < length; ++i) cdb[i] = static_cast<uint8_t>(i);
    return cdb;
}

inline std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

inline scsi_request command_to(uint8_t target, std::vector<uint8_t> cdb, block_form form = block_form::extended) {
    scsi_request request;
    request.address.target = target;
    request.cdb = std::move(cdb);
    request.form = form;
    return request;
}

inline scsi_request test_unit_ready(uint8_t target = 0, block_form form = block_form::extended) {
    return command_to(target, cdb_of(op::test_unit_ready, 6), form);
}

inline const scsi_result& wait_result(const scsi_ticket& ticket) {
    const scsi_result* result = ticket.wait_for(completion_timeout);
    if (!result) {
        ADD_FAILURE() << "a request block was never completed";
        static const scsi_result none{};
        return none;
    }
    return *result;
}

inline ostrel::port::host_options quiet_host() {
    ostrel::port::host_options options;
    options.automatic_rescan = false;  // the tests play the serving program themselves
    return options;
}

// The pool blocks of the driver's tag that are allocated now.
inline size_t driver_pool_blocks() {
    size_t count = 0;
    for (const auto& block : ostrel::kernel::control::pool_outstanding())
        if (block.tag == driver_pool_tag) ++count;
    return count;
}

// The host with the driver loaded, and no adapter yet.
class loaded_driver : public ::testing::Test {
protected:
    explicit loaded_driver(ostrel::port::host_options options = quiet_host()) : host(std::move(options)) {}
    void SetUp() override { ASSERT_EQ(host.load(DriverEntry), STATUS_SUCCESS); }
    void TearDown() override {
        ostrel::kernel::control::clear_faults();
        host.unload();  // removes adapters, then checks for left-over threads and pool
    }

    port_host host;
};

// The host with the driver loaded and one adapter.
class driver_fixture : public loaded_driver {
protected:
    explicit driver_fixture(ostrel::port::host_options options = quiet_host()) : loaded_driver(std::move(options)) {}
    void SetUp() override {
        loaded_driver::SetUp();
        auto added = host.add_adapter();
        ASSERT_TRUE(added.has_value()) << "HwFindAdapter declined the adapter";
        adapter = *added;
    }

    scsi_ticket submit(const scsi_request& request) { return host.submit(adapter, request); }
    scsi_ticket submit(const function_request& request) { return host.submit(adapter, request); }
    scsi_result run(const scsi_request& request) { return wait_result(submit(request)); }
    scsi_result run(const function_request& request) { return wait_result(submit(request)); }

    // Every worker thread frees its start block when it begins; pool counts
    // compared across a step are taken once the threads have begun. A
    // request the adapter worker has run shows that it has.
    void wait_for_adapter_worker() {
        function_request adapter_power;
        adapter_power.function = SRB_FUNCTION_POWER;
        adapter_power.adapter_level = true;
        ASSERT_EQ(run(adapter_power).srb_status, SRB_STATUS_SUCCESS);
    }

    // A command to `target` goes round through `program`: fetched, completed,
    // and the block ends successfully.
    void expect_served_by(serving_program& program, uint8_t target, block_form form = block_form::extended) {
        scsi_ticket ticket = submit(test_unit_ready(target, form));
        fetched command = program.fetch();
        ASSERT_EQ(command.status, STATUS_SUCCESS) << "target " << int(target);
        ASSERT_EQ(program.complete({.tag = command.header.tag}), STATUS_SUCCESS);
        EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS) << "target " << int(target);
    }

    // A program that has attached, and so owns the next free target.
    std::unique_ptr<serving_program> attached_program() {
        auto program = std::make_unique<serving_program>(host, adapter);
        EXPECT_EQ(program->attach(), STATUS_SUCCESS);
        return program;
    }

    adapter_id adapter = 0;
};

// The driver with one adapter and one program attached to it (target 0).
class driver_with_program : public driver_fixture {
protected:
    void SetUp() override {
        driver_fixture::SetUp();
        if (HasFatalFailure()) return;
        program = attached_program();
    }
    void TearDown() override {
        program.reset();  // its handle is closed before the driver unloads
        driver_fixture::TearDown();
    }
    std::unique_ptr<serving_program> program;
};

}  // namespace ostrel::driver::testing
