// The backend over the port host with the real driver: what an initiator's
// command becomes at the port and what its completion becomes, task
// functions, the disks as bus scans find them, and the completion of every
// command exactly once when its program or its adapter goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "iscsi/byte_order.h"
#include "iscsi/scsi_codes.h"
#include "tests/scsi/operation_codes.h"
#include "tests/server/iscsi_front_end/port_backend_fixture.h"

namespace ostrel::iscsi::testing {
namespace {

namespace protocol = ostrel_protocol;
using ostrel::driver::testing::completion;

constexpr std::uint32_t block = ram_disk_block_size;

namespace op = ostrel::scsi::testing::op;

constexpr std::uint8_t scsi_reservation_conflict = 0x18;
constexpr std::uint8_t full_sense = 18;

// Fixed-format sense: key at byte 2, ASC at 12.
constexpr std::size_t sense_key_at = 2, sense_asc_at = 12;

scsi_request command(disk_address disk, std::vector<std::uint8_t> cdb) {
    scsi_request r;
    r.disk = disk;
    r.tag = 1;
    r.cdb = std::move(cdb);
    r.sense_length = full_sense;
    return r;
}

std::vector<std::uint8_t> cdb16(std::uint8_t operation, std::uint64_t lba, std::uint32_t blocks) {
    std::vector<std::uint8_t> cdb(16);
    cdb[0] = operation;
    store_be64(&cdb[2], lba);
    store_be32(&cdb[10], blocks);
    return cdb;
}

scsi_request read16(disk_address disk, std::uint64_t lba, std::uint32_t blocks) {
    auto r = command(disk, cdb16(op::read16, lba, blocks));
    r.data_in_length = blocks * block;
    return r;
}

scsi_request write16(disk_address disk, std::uint64_t lba, std::vector<std::uint8_t> data) {
    auto r = command(disk, cdb16(op::write16, lba, static_cast<std::uint32_t>(data.size() / block)));
    r.data_out = std::move(data);
    return r;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 12));
    return v;
}

// An answer the program gives to commands of one operation code.
answer_rule answer_for(std::uint8_t operation, completion answer) {
    return [operation, answer](const program_command& c) -> std::optional<completion> {
        if (c.cdb.empty() || c.cdb[0] != operation) return std::nullopt;
        return answer;
    };
}

class PortBackendTest : public port_backend_test {
protected:
    void SetUp() override {
        port_backend_test::SetUp();
        if (HasFatalFailure()) return;
        backend->watch(&reports);
        served = attach_program();
    }
    disk_log reports;  // what the backend reports
    attached served;
};

// ------------------------------------------------------------ completions

struct completion_case {
    const char* name;
    std::function<scsi_request(disk_address)> request;
    answer_rule rule;  // empty: the RAM disk answers
    std::uint8_t srb_status;
    std::uint8_t scsi_status;
    std::size_t sense_bytes;
    std::uint8_t sense_key;  // when sense_bytes
    std::uint8_t sense_asc;
    std::size_t data_in_bytes;
    std::uint32_t residual;
};

void PrintTo(const completion_case& c, std::ostream* os) { *os << c.name; }

const completion_case completion_cases[] = {
    {"ReadOfAllData", [](disk_address d) { return read16(d, 0, 2); }, {}, SRB_STATUS_SUCCESS, 0, 0, 0, 0, 2 * block, 0},
    {"ShortDataInIsAResidual",
     [](disk_address d) {
         auto r = command(d, {op::inquiry, 0, 0, 0, 255, 0});
         r.data_in_length = 255;
         return r;
     },
     {}, SRB_STATUS_SUCCESS, 0, 0, 0, 0, 36, 255 - 36},
    // The driver completes every failing status with 0x14 and no flag bits:
    // the sense comes with ScsiStatus CHECK CONDITION and its length.
    {"CheckConditionCarriesSense", [](disk_address d) { return read16(d, ram_disk_block_count, 1); }, {},
     SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, full_sense, 0x05, 0x21, 0, block},
    {"SenseCutToTheRoomOffered",
     [](disk_address d) {
         auto r = read16(d, ram_disk_block_count, 1);
         r.sense_length = 8;
         return r;
     },
     {}, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 8, 0x05, 0, 0, block},
    {"CheckConditionWithoutSenseRoom",
     [](disk_address d) {
         auto r = read16(d, ram_disk_block_count, 1);
         r.sense_length = 0;
         return r;
     },
     {}, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 0, 0, 0, 0, block},
    {"Busy", [](disk_address d) { return command(d, {op::test_unit_ready, 0, 0, 0, 0, 0}); },
     answer_for(op::test_unit_ready, completion{.scsi_status = protocol::scsi_busy}), SRB_STATUS_BUSY, 0x08, 0, 0, 0, 0,
     0},
    {"OtherStatusIsAnError",
     [](disk_address d) { return command(d, {op::synchronize_cache10, 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
     answer_for(op::synchronize_cache10, completion{.scsi_status = scsi_reservation_conflict}),
     SRB_STATUS_PHASE_SEQUENCE_FAILURE,
     scsi_reservation_conflict, 0, 0, 0, 0, 0},
    {"WriteTakenWhole", [](disk_address d) { return write16(d, 8, pattern(2 * block, 1)); }, {}, SRB_STATUS_SUCCESS,
     0, 0, 0, 0, 0, 0},
    {"WriteTakenInPart",
     [](disk_address d) {
         auto r = command(d, {op::write10, 0, 0, 0, 0, 16, 0, 0, 2, 0});
         r.data_out = pattern(2 * block, 2);
         return r;
     },
     answer_for(op::write10, completion{.data_out_length = block}), SRB_STATUS_SUCCESS, 0, 0, 0, 0, 0, block},
};

class CompletionTest : public PortBackendTest, public ::testing::WithParamInterface<completion_case> {};

TEST_P(CompletionTest, ReachesTheFrontEndAsTheDriverCompletedIt) {
    const completion_case& c = GetParam();
    if (c.rule) served.program->set_rule(c.rule);
    auto outcome = submit(c.request(served.disk));
    const scsi_result* r = outcome->wait();
    ASSERT_NE(r, nullptr) << "never completed";
    EXPECT_EQ(r->srb_status, c.srb_status);
    EXPECT_EQ(r->scsi_status, c.scsi_status);
    ASSERT_EQ(r->sense.size(), c.sense_bytes);
    if (c.sense_bytes > sense_key_at) {
        EXPECT_EQ(r->sense[sense_key_at] & 0x0f, c.sense_key);
    }
    if (c.sense_bytes > sense_asc_at) {
        EXPECT_EQ(r->sense[sense_asc_at], c.sense_asc);
    }
    EXPECT_EQ(r->data_in.size(), c.data_in_bytes);
    EXPECT_EQ(r->residual, c.residual);
    EXPECT_FALSE(r->overflow);
    EXPECT_EQ(outcome->call_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, CompletionTest, ::testing::ValuesIn(completion_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortBackendTest, WrittenBytesComeBackAndReachTheProgram) {
    const auto data = pattern(64 * block, 7);
    auto w = run(write16(served.disk, 1000, data));
    ASSERT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(served.program->read_back(1000, 64), data);
    auto r = run(read16(served.disk, 1000, 64));
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data_in, data);
}

// ------------------------------------------------------------ the request block

// CDBs of every extension's size; the other bytes count up so that a copy
// cut short or shifted shows.
class CdbLengthTest : public PortBackendTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CdbLengthTest, ProgramFetchesTheWholeCdb) {
    std::vector<std::uint8_t> cdb(GetParam());
    cdb[0] = GetParam() > 16 ? op::variable_length : op::test_unit_ready;
    for (std::size_t i = 1; i < cdb.size(); ++i) cdb[i] = static_cast<std::uint8_t>(i);
    run(command(served.disk, cdb));
    auto seen = served.program->commands_seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header.cdb_length, cdb.size());
    EXPECT_EQ(seen.back().cdb, cdb);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CdbLengthTest, ::testing::Values(6, 10, 12, 16, 17, 32, 33, 260),
                         [](const auto& info) { return "Cdb" + std::to_string(info.param); });

TEST_F(PortBackendTest, TagActionAndDataReachTheProgram) {
    struct row {
        queue_action queueing;
        std::uint64_t tag;
        std::uint64_t fetched_action;
        std::uint64_t fetched_tag;  // RequestTag holds the low 32 bits
    } rows[] = {
        {queue_action::simple, 5, SRB_SIMPLE_TAG_REQUEST, 5},
        {queue_action::ordered, 0x1'0000'0007, SRB_ORDERED_QUEUE_TAG_REQUEST, 7},
        {queue_action::head_of_queue, 0xffff'ffff, SRB_HEAD_OF_QUEUE_TAG_REQUEST, 0xffff'ffff},
    };
    std::uint8_t seed = 1;
    for (const auto& row : rows) {
        auto r = write16(served.disk, 4, pattern(3 * block, seed++));
        r.queueing = row.queueing;
        r.tag = row.tag;
        const auto data = r.data_out;
        EXPECT_EQ(run(r).srb_status, SRB_STATUS_SUCCESS);
        auto seen = served.program->commands_seen().back();
        EXPECT_EQ(seen.header.queue_action, row.fetched_action) << row.tag;
        EXPECT_EQ(seen.header.queue_tag, row.fetched_tag) << row.tag;
        EXPECT_EQ(seen.header.data_out_length, data.size());
        EXPECT_EQ(seen.header.data_in_length, 0u);
        EXPECT_EQ(seen.data_out, data);
    }
    run(read16(served.disk, 4, 3));
    EXPECT_EQ(served.program->commands_seen().back().header.data_in_length, 3 * block);
}

// ------------------------------------------------------------ addressing

TEST_F(PortBackendTest, CommandsThatNoProgramServes) {
    struct row {
        const char* what;
        disk_address disk;
        std::uint16_t lun;
        std::uint8_t srb_status;
    } rows[] = {
        {"target without a program", {0, 9}, 0, SRB_STATUS_NO_DEVICE},
        {"LUN other than 0", served.disk, 1, SRB_STATUS_INVALID_LUN},
        {"LUN beyond what the port addresses", served.disk, 300, SRB_STATUS_INVALID_LUN},
        {"adapter that does not exist", {7, 0}, 0, SRB_STATUS_NO_DEVICE},
    };
    rows[0].disk.adapter = static_cast<std::uint16_t>(adapter);
    const auto seen_before = served.program->commands_seen().size();
    for (const auto& row : rows) {
        auto r = read16(row.disk, 0, 1);
        r.lun = row.lun;
        auto outcome = submit(r);
        const scsi_result* result = outcome->wait();
        ASSERT_NE(result, nullptr) << row.what;
        EXPECT_EQ(result->srb_status, row.srb_status) << row.what;
        EXPECT_TRUE(result->data_in.empty()) << row.what;
        EXPECT_EQ(result->residual, block) << row.what << ": nothing moved";
        EXPECT_EQ(outcome->call_count(), 1) << row.what;
    }
    EXPECT_EQ(served.program->commands_seen().size(), seen_before) << "none of them reached the program";
}

// ------------------------------------------------------------ task management

TEST_F(PortBackendTest, TaskFunctionsReachTheDriverWhichRefusesThem) {
    served.program->hold_commands(true);
    auto held = submit(read16(served.disk, 0, 1));
    ASSERT_TRUE(served.program->wait_for_held(1, port_wait_limit));
    struct row {
        const char* what;
        srb_function function;
    } rows[] = {
        {"abort", srb_function::abort_command},
        {"LUN reset", srb_function::reset_logical_unit},
        {"device reset", srb_function::reset_device},
    };
    for (const auto& row : rows) {
        std::promise<std::uint8_t> answer;
        int calls = 0;
        backend->manage_task({served.disk, 0, static_cast<std::uint8_t>(row.function), 1},
                             [&](std::uint8_t status) {
                                 ++calls;
                                 answer.set_value(status);
                             });
        auto f = answer.get_future();
        ASSERT_EQ(f.wait_for(port_wait_limit), std::future_status::ready) << row.what;
        EXPECT_EQ(f.get(), SRB_STATUS_BAD_FUNCTION) << row.what;
        EXPECT_EQ(calls, 1) << row.what;
    }
    // The command they named runs on.
    EXPECT_EQ(held->call_count(), 0);
    served.program->hold_commands(false);
    served.program->release_held();
    ASSERT_NE(held->wait(), nullptr);
    EXPECT_EQ(held->result.srb_status, SRB_STATUS_SUCCESS);
}

// ------------------------------------------------------------ disks

TEST_F(PortBackendTest, DisksFollowProgramsAttachingAndLeaving) {
    const disk_address first{static_cast<std::uint16_t>(adapter), 0};
    EXPECT_EQ(served.disk, first);
    EXPECT_EQ(backend->present_disks(), std::vector<disk_address>{first});

    auto second = attach_program();
    const disk_address next{static_cast<std::uint16_t>(adapter), 1};
    EXPECT_EQ(second.disk, next) << "the lowest free target id";
    EXPECT_EQ(backend->present_disks(), (std::vector<disk_address>{first, next}));

    served.program->detach();
    ASSERT_TRUE(reports.wait_for({first, false}));
    EXPECT_EQ(backend->present_disks(), std::vector<disk_address>{next});

    // Ending without a word: the driver's clean-up detaches it.
    second.program->close();
    ASSERT_TRUE(reports.wait_for({next, false}));
    EXPECT_TRUE(backend->present_disks().empty());
    EXPECT_EQ(reports.entries(), (std::vector<disk_log::entry>{{first, true}, {next, true}, {first, false}, {next, false}}));
}

TEST_F(PortBackendTest, NoReportsAfterWatchingStops) {
    backend->watch(nullptr);
    const auto entries = reports.entries();
    programs.push_back(std::make_unique<ram_disk_program>(host, adapter));
    // A scan asked for after the attach has seen it.
    ASSERT_TRUE(host.wait_rescan(adapter, host.request_rescan(adapter), port_wait_limit));
    EXPECT_EQ(backend->present_disks().size(), 2u);
    EXPECT_EQ(reports.entries(), entries);
}

// ------------------------------------------------------------ going away

enum class program_end { detach, close };

class ProgramEndTest : public PortBackendTest, public ::testing::WithParamInterface<program_end> {};

TEST_P(ProgramEndTest, ItsCommandsEndOnceWithNoDevice) {
    served.program->hold_commands(true);
    std::vector<std::shared_ptr<command_outcome>> reads;
    for (int i = 0; i < 8; ++i) reads.push_back(submit(read16(served.disk, i, 1)));
    // Some fetched and held by the program, the rest queued in the driver.
    ASSERT_TRUE(served.program->wait_for_held(1, port_wait_limit));
    if (GetParam() == program_end::detach)
        served.program->detach();
    else
        served.program->close();
    for (auto& read : reads) {
        const scsi_result* r = read->wait();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->srb_status, SRB_STATUS_NO_DEVICE);
    }
    // The report comes after the rescan; by then no command ended twice.
    ASSERT_TRUE(reports.wait_for({served.disk, false}));
    for (auto& read : reads) EXPECT_EQ(read->call_count(), 1);
    EXPECT_EQ(run(read16(served.disk, 0, 1)).srb_status, SRB_STATUS_NO_DEVICE);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEndTest, ::testing::Values(program_end::detach, program_end::close),
                         [](const auto& info) { return info.param == program_end::detach ? "Detach" : "Close"; });

TEST_F(PortBackendTest, AdapterRemovalEndsEveryCommand) {
    served.program->hold_commands(true);
    std::vector<std::shared_ptr<command_outcome>> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(submit(read16(served.disk, i, 1)));
    ASSERT_TRUE(served.program->wait_for_held(1, port_wait_limit));
    host.remove_adapter(adapter);
    for (auto& read : reads) {
        const scsi_result* r = read->wait();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->srb_status, SRB_STATUS_NO_DEVICE);
        EXPECT_EQ(read->call_count(), 1);
    }
    EXPECT_TRUE(reports.wait_for({served.disk, false}));
    EXPECT_TRUE(backend->present_disks().empty());

    // Afterwards the port refuses at once.
    auto late = submit(read16(served.disk, 0, 1));
    ASSERT_NE(late->wait(), nullptr);
    EXPECT_EQ(late->result.srb_status, SRB_STATUS_NO_DEVICE);
    std::optional<std::uint8_t> task_status;
    backend->manage_task({served.disk, 0, static_cast<std::uint8_t>(srb_function::reset_logical_unit), 0},
                         [&](std::uint8_t s) { task_status = s; });
    EXPECT_EQ(task_status, SRB_STATUS_NO_DEVICE);
}

TEST_F(PortBackendTest, EveryCommandEndsOnceWhileTheProgramLeavesUnderLoad) {
    constexpr int threads = 4, per_thread = 100;
    std::vector<std::shared_ptr<command_outcome>> outcomes(threads * per_thread);
    for (auto& o : outcomes) o = std::make_shared<command_outcome>();
    std::atomic<int> submitted{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto& o = outcomes[t * per_thread + i];
                auto r = read16(served.disk, static_cast<std::uint64_t>(t * per_thread + i), 1);
                r.tag = static_cast<std::uint64_t>(t * per_thread + i + 1);
                backend->submit(std::move(r), command_outcome::recorder(o));
                ++submitted;
            }
        });
    }
    // Leave part way through, with commands at the program, in the driver
    // and on their way in.
    while (submitted.load() < threads * per_thread / 4) std::this_thread::yield();
    served.program->detach();
    for (auto& s : submitters) s.join();
    int good = 0, gone = 0;
    for (auto& o : outcomes) {
        const scsi_result* r = o->wait();
        ASSERT_NE(r, nullptr);
        if (r->srb_status == SRB_STATUS_SUCCESS) ++good;
        else if (r->srb_status == SRB_STATUS_NO_DEVICE) ++gone;
    }
    ASSERT_TRUE(reports.wait_for({served.disk, false}));
    for (auto& o : outcomes) EXPECT_EQ(o->call_count(), 1);
    EXPECT_EQ(good + gone, threads * per_thread) << "only SUCCESS or NO_DEVICE";
    EXPECT_GT(gone, 0);
}

}  // namespace
}  // namespace ostrel::iscsi::testing
