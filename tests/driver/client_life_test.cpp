// The life of clients: target ids, the seventeenth attach, the ends of a
// client (detach, closing the handle, SHUTDOWN, removal of the adapter) with
// commands and fetches outstanding, and attach when a resource runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/driver/adapter_inspection.h"
#include "tests/driver/driver_fixture.h"

namespace ostrel::driver::testing {
namespace {

class client_life : public driver_fixture {};

// For the tests that hold or watch a driver's thread through a completion
// callback: those callbacks run on the completing thread of the driver.
class client_life_on_driver_threads : public driver_fixture {
protected:
    static ostrel::port::host_options callbacks_on_driver_threads() {
        auto options = quiet_host();
        options.callbacks_on_driver_threads = true;
        return options;
    }
    client_life_on_driver_threads() : driver_fixture(callbacks_on_driver_threads()) {}
};

TEST_F(client_life, AttachGivesTheLowestFreeTargetAndAnnouncesIt) {
    uint32_t changes = host.bus_changes(adapter);
    auto first = attached_program();
    auto second = attached_program();
    EXPECT_EQ(host.bus_changes(adapter), changes + 2);
    expect_served_by(*first, 0);
    expect_served_by(*second, 1);

    ASSERT_EQ(first->detach(), STATUS_SUCCESS);
    EXPECT_EQ(host.bus_changes(adapter), changes + 3);
    EXPECT_EQ(run(test_unit_ready(0)).srb_status, SRB_STATUS_NO_DEVICE);

    auto third = attached_program();
    expect_served_by(*third, 0);
    expect_served_by(*second, 1);
}

TEST_F(client_life, TheSeventeenthAttachFailsAndLeavesNothingBehind) {
    std::vector<std::unique_ptr<serving_program>> programs;
    for (int i = 0; i < 16; ++i) programs.push_back(attached_program());
    // A command through each client shows that its worker has begun.
    for (uint8_t target = 0; target < 16; ++target) expect_served_by(*programs[target], target);
    wait_for_adapter_worker();
    size_t pool = driver_pool_blocks();
    unsigned threads = ostrel::kernel::control::system_threads_running();

    serving_program seventeenth(host, adapter);
    EXPECT_EQ(seventeenth.attach(), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(driver_pool_blocks(), pool);
    ostrel::kernel::control::reap_system_threads();
    EXPECT_EQ(ostrel::kernel::control::system_threads_running(), threads);
    EXPECT_EQ(seventeenth.send(fetch_request(), fetch_output_length()).status, STATUS_DEVICE_NOT_CONNECTED);

    ASSERT_EQ(programs[7]->detach(), STATUS_SUCCESS);
    ASSERT_EQ(seventeenth.attach(), STATUS_SUCCESS);
    expect_served_by(seventeenth, 7);
}

// A client ends with an issued command and a pended fetch, and commands that
// were routed to it but not yet fetched. How it ends is the parameter.
enum class ending { detach, close_handle, shutdown, remove_adapter };

class client_end : public client_life, public ::testing::WithParamInterface<ending> {};

TEST_P(client_end, FailsItsCommandsAndFetchesBeforeItReturns) {
    auto program = attached_program();
    auto bystander = attached_program();  // target 1, another handle

    scsi_ticket issued = submit(test_unit_ready(0));
    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    service_ticket pended = program->start_fetch();
    scsi_ticket bystanders_command = submit(test_unit_ready(1));
    fetched bystanders_fetch = bystander->fetch();
    ASSERT_EQ(bystanders_fetch.status, STATUS_SUCCESS);

    switch (GetParam()) {
    case ending::detach:
        ASSERT_EQ(program->detach(), STATUS_SUCCESS);
        break;
    case ending::close_handle:
        program->close();  // the cleanup hook sends the driver its own detach
        break;
    case ending::shutdown: {
        function_request shutdown;
        shutdown.function = SRB_FUNCTION_SHUTDOWN;
        ASSERT_EQ(run(shutdown).srb_status, SRB_STATUS_SUCCESS);
        break;
    }
    case ending::remove_adapter:
        host.remove_adapter(adapter);
        break;
    }
    // All of it was done by the time the ending returned.
    ASSERT_TRUE(issued.peek());
    EXPECT_EQ(issued.wait().srb_status, SRB_STATUS_NO_DEVICE);
    ASSERT_TRUE(pended.peek());
    EXPECT_EQ(pended.wait().status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pended.wait().information, 0u);

    bool adapter_gone = GetParam() == ending::remove_adapter;
    bool everyone_ended = adapter_gone || GetParam() == ending::shutdown;
    if (everyone_ended) {
        ASSERT_TRUE(bystanders_command.peek());
        EXPECT_EQ(bystanders_command.wait().srb_status, SRB_STATUS_NO_DEVICE);
    } else {
        // Clients are keyed by file object: the other handle serves on.
        ASSERT_EQ(bystander->complete({.tag = bystanders_fetch.header.tag}), STATUS_SUCCESS);
        EXPECT_EQ(wait_result(bystanders_command).srb_status, SRB_STATUS_SUCCESS);
        expect_served_by(*bystander, 1);
        EXPECT_EQ(run(test_unit_ready(0)).srb_status, SRB_STATUS_NO_DEVICE);
    }
    if (adapter_gone) {
        EXPECT_TRUE(ostrel::kernel::control::enabled_interfaces(adapter_interface).empty());
        // Both the adapter's and every client's worker thread were joined.
        ostrel::kernel::control::reap_system_threads();
        EXPECT_EQ(ostrel::kernel::control::system_threads_running(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(endings, client_end,
                         ::testing::Values(ending::detach, ending::close_handle, ending::shutdown,
                                           ending::remove_adapter),
                         [](const auto& info) {
                             switch (info.param) {
                             case ending::detach: return "detach";
                             case ending::close_handle: return "close_handle";
                             case ending::shutdown: return "shutdown";
                             case ending::remove_adapter: return "remove_adapter";
                             }
                             return "unknown";
                         });

TEST_F(client_life, DetachFailsCommandsThatWereNeverFetched) {
    auto program = attached_program();
    scsi_ticket issued = submit(test_unit_ready());
    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    std::vector<scsi_ticket> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(submit(test_unit_ready()));

    ASSERT_EQ(program->detach(), STATUS_SUCCESS);
    ASSERT_TRUE(issued.peek());
    EXPECT_EQ(issued.wait().srb_status, SRB_STATUS_NO_DEVICE);
    for (const auto& ticket : queued) {
        ASSERT_TRUE(ticket.peek()) << "detach returned before a queued command was completed";
        EXPECT_EQ(ticket.wait().srb_status, SRB_STATUS_NO_DEVICE);
    }
}

TEST_F(client_life, ClosingAHandleThatNeverAttachedIsQuiet) {
    auto program = attached_program();
    {
        serving_program tool(host, adapter);  // another tool's handle
    }
    expect_served_by(*program, 0);
}

TEST_F(client_life, ACleanupThatCannotBuildItsDetachLeavesTheClientToTheAdapterStop) {
    auto program = attached_program();
    scsi_ticket issued = submit(test_unit_ready());
    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);

    ostrel::kernel::control::fail_irp_build(1);
    program->close();
    EXPECT_FALSE(issued.peek()) << "the client ended without its detach";
    scsi_ticket routed = submit(test_unit_ready());
    EXPECT_FALSE(routed.peek()) << "target 0 no longer routes to the client";

    host.remove_adapter(adapter);
    EXPECT_EQ(wait_result(issued).srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(wait_result(routed).srb_status, SRB_STATUS_NO_DEVICE);
}

// The worker is held inside a delivery (the completion of a fetch runs on
// it), a command waits in its queue, and the client is removed meanwhile.
TEST_F(client_life, ACommandQueuedToTheWorkerBeforeRemovalIsFailedWhenItsTurnComes) {
    auto program = attached_program();
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool open = false;
    std::atomic<bool> worker_held{false};
    service_ticket held_fetch = program->send_async(fetch_request(), fetch_output_length(), [&](const service_result&) {
        worker_held = true;
        std::unique_lock lock(gate_mutex);
        gate_opened.wait(lock, [&] { return open; });
    });

    scsi_ticket delivered = submit(test_unit_ready());
    while (!worker_held) std::this_thread::yield();
    std::vector<scsi_ticket> waiting;
    waiting.push_back(submit(test_unit_ready()));  // behind the held delivery

    std::thread remover([&] { EXPECT_EQ(program->detach(), STATUS_SUCCESS); });
    // The removal has begun once target 0 routes nothing more; the probes
    // sent before that joined the worker's queue.
    for (;;) {
        scsi_ticket probe = submit(test_unit_ready());
        if (probe.peek()) {
            EXPECT_EQ(probe.wait().srb_status, SRB_STATUS_NO_DEVICE);
            break;
        }
        waiting.push_back(probe);
        std::this_thread::yield();  // let the remover run, even on one core
    }
    EXPECT_FALSE(delivered.peek());
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_opened.notify_all();
    remover.join();

    EXPECT_EQ(serving_program::wait(held_fetch).status, STATUS_SUCCESS);
    ASSERT_TRUE(delivered.peek());
    EXPECT_EQ(delivered.wait().srb_status, SRB_STATUS_NO_DEVICE);
    for (const auto& ticket : waiting) {
        ASSERT_TRUE(ticket.peek()) << "the client went before a command in its worker's queue";
        EXPECT_EQ(ticket.wait().srb_status, SRB_STATUS_NO_DEVICE);
    }
}

// The adapter worker is held inside a SHUTDOWN (ending a client completes
// its pended fetch on that thread), a second SHUTDOWN waits in its queue, and
// the adapter is removed meanwhile: the worker runs the queued SHUTDOWN
// before it ends.
TEST_F(client_life, RemovalRunsTheShutdownStillQueuedOnTheAdapterWorker) {
    auto program = attached_program();
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool open = false;
    std::atomic<bool> worker_held{false};
    service_ticket pended = program->send_async(fetch_request(), fetch_output_length(), [&](const service_result&) {
        worker_held = true;
        std::unique_lock lock(gate_mutex);
        gate_opened.wait(lock, [&] { return open; });
    });

    function_request shutdown;
    shutdown.function = SRB_FUNCTION_SHUTDOWN;
    scsi_ticket first = submit(shutdown);
    while (!worker_held) std::this_thread::yield();
    scsi_ticket queued = submit(shutdown);

    std::thread remover([&] { host.remove_adapter(adapter); });
    // The port refuses new blocks once removal has begun.
    function_request flush;
    flush.function = SRB_FUNCTION_FLUSH;
    while (wait_result(submit(flush)).started) std::this_thread::yield();
    EXPECT_FALSE(queued.peek());
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_opened.notify_all();
    remover.join();

    EXPECT_EQ(serving_program::wait(pended).status, STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(first.peek());
    EXPECT_EQ(first.wait().srb_status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(queued.peek()) << "the adapter worker ended before a queued request";
    EXPECT_EQ(queued.wait().srb_status, SRB_STATUS_SUCCESS);
}

// The adapter worker is held inside an adapter-level POWER request (its
// completion runs on that thread, which holds no driver lock then) while the
// adapter is still started, a SHUTDOWN waits behind it, and the adapter is
// removed meanwhile. The SHUTDOWN then stops the adapter, so it must run on
// an adapter that is still whole.
TEST_F(client_life_on_driver_threads, ARemovedAdaptersQueuedShutdownRunsBeforeTheAdapterIsDestroyed) {
    constexpr auto destruction_grace = std::chrono::milliseconds(300);
    PVOID extension = host.adapter(adapter).device_extension;
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool open = false;
    std::atomic<bool> worker_held{false};
    function_request power;
    power.function = SRB_FUNCTION_POWER;
    power.adapter_level = true;
    scsi_ticket held = host.submit(adapter, power, [&](const scsi_result&) {
        worker_held = true;
        std::unique_lock lock(gate_mutex);
        gate_opened.wait(lock, [&] { return open; });
    });
    while (!worker_held) std::this_thread::yield();

    std::atomic<bool> link_present_at_shutdown{false};
    function_request shutdown;
    shutdown.function = SRB_FUNCTION_SHUTDOWN;
    scsi_ticket queued = host.submit(adapter, shutdown, [&](const scsi_result&) {
        link_present_at_shutdown = adapter_keeps_interface_link(extension);
    });

    std::thread remover([&] { host.remove_adapter(adapter); });
    function_request flush;
    flush.function = SRB_FUNCTION_FLUSH;
    while (wait_result(submit(flush)).started) std::this_thread::yield();
    // Nothing tells when the removal has reached the worker's join, so give
    // a destruction that comes too early time to happen before the gate
    // opens; a correct removal keeps the adapter whole throughout.
    const auto grace_end = std::chrono::steady_clock::now() + destruction_grace;
    while (adapter_keeps_interface_link(extension) && std::chrono::steady_clock::now() < grace_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(queued.peek());
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_opened.notify_all();
    remover.join();

    EXPECT_EQ(held.wait().srb_status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(queued.peek()) << "the adapter worker ended before a queued request";
    EXPECT_EQ(queued.wait().srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(link_present_at_shutdown) << "the queued SHUTDOWN ran on an adapter being destroyed";
}

// Each worker's work runs on a system thread of its own at its priority:
// the adapter worker's (adapter-level requests) at 8, a client worker's
// (delivery of its commands) at 26, in the real-time range. Both are seen
// from the thread itself, inside a completion the worker makes.
TEST_F(client_life_on_driver_threads, WorkersRunOnSystemThreadsAtTheirPriorities) {
    struct seen {
        bool system_thread = false;
        KPRIORITY priority = -1;
    };
    const auto observe = [](seen& into) {
        into.system_thread = ostrel::kernel::control::is_system_thread();
        into.priority = ostrel::kernel::control::thread_priority(KeGetCurrentThread());
    };
    auto program = attached_program();
    // A waiter is woken before the callback runs: the callback hands over
    // what it saw through a promise.
    std::promise<seen> adapter_seen, client_seen;

    function_request power;
    power.function = SRB_FUNCTION_POWER;
    power.adapter_level = true;
    EXPECT_EQ(wait_result(host.submit(adapter, power,
                                      [&](const scsi_result&) {
                                          seen now;
                                          observe(now);
                                          adapter_seen.set_value(now);
                                      }))
                  .srb_status,
              SRB_STATUS_SUCCESS);

    // A fetch waiting when the command comes is completed by the client worker.
    service_ticket waiting =
        program->send_async(fetch_request(), fetch_output_length(), [&](const service_result&) {
            seen now;
            observe(now);
            client_seen.set_value(now);
        });
    scsi_ticket command = submit(test_unit_ready());
    fetched delivered = parse_fetch(serving_program::wait(waiting));
    ASSERT_EQ(delivered.status, STATUS_SUCCESS);
    ASSERT_EQ(program->complete({.tag = delivered.header.tag}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(command).srb_status, SRB_STATUS_SUCCESS);
    const seen adapter_worker = adapter_seen.get_future().get();
    const seen client_worker = client_seen.get_future().get();

    const struct {
        const char* name;
        const seen& observed;
        KPRIORITY priority;
    } workers[] = {{"adapter worker", adapter_worker, 8}, {"client worker", client_worker, 26}};
    for (const auto& w : workers) {
        SCOPED_TRACE(w.name);
        EXPECT_TRUE(w.observed.system_thread);
        EXPECT_EQ(w.observed.priority, w.priority);
    }
}

// Two attaches on one handle at the same moment: only one client may come of
// them, or the handle's detach would leave the other behind.
TEST_F(client_life, ConcurrentAttachesOnOneHandleMakeOneClient) {
    for (int round = 0; round < 20; ++round) {
        serving_program program(host, adapter);
        NTSTATUS statuses[2];
        std::atomic<int> ready{0};
        auto attach = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            statuses[i] = program.attach();
        };
        std::thread a(attach, 0), b(attach, 1);
        a.join();
        b.join();
        int succeeded = (statuses[0] == STATUS_SUCCESS) + (statuses[1] == STATUS_SUCCESS);
        ASSERT_EQ(succeeded, 1) << "round " << round;
        EXPECT_TRUE(statuses[0] == STATUS_DEVICE_ALREADY_ATTACHED || statuses[1] == STATUS_DEVICE_ALREADY_ATTACHED);
        ASSERT_EQ(program.detach(), STATUS_SUCCESS);
        EXPECT_EQ(run(test_unit_ready(0)).srb_status, SRB_STATUS_NO_DEVICE) << "a second client kept target 0";
        EXPECT_EQ(run(test_unit_ready(1)).srb_status, SRB_STATUS_NO_DEVICE) << "a second client took target 1";
    }
}

// ---- attach when a resource runs out ----

struct attach_fault {
    const char* name;
    void (*inject)();
};

const attach_fault attach_faults[] = {
    {"client_record", [] { ostrel::kernel::control::fail_pool_allocation(1, driver_pool_tag); }},
    {"stop_state", [] { ostrel::kernel::control::fail_pool_allocation(2, driver_pool_tag); }},
    {"thread_start_block", [] { ostrel::kernel::control::fail_pool_allocation(3, driver_pool_tag); }},
    {"thread_creation", [] { ostrel::kernel::control::fail_thread_creation(1); }},
};

class attach_without_resources : public client_life, public ::testing::WithParamInterface<attach_fault> {};

TEST_P(attach_without_resources, FailsAndLeavesNoClientThreadOrPool) {
    wait_for_adapter_worker();
    size_t pool = driver_pool_blocks();
    unsigned threads = ostrel::kernel::control::system_threads_running();
    uint32_t changes = host.bus_changes(adapter);

    serving_program program(host, adapter);
    GetParam().inject();
    EXPECT_EQ(program.attach(), STATUS_INSUFFICIENT_RESOURCES);
    ostrel::kernel::control::clear_faults();

    EXPECT_EQ(driver_pool_blocks(), pool);
    ostrel::kernel::control::reap_system_threads();
    EXPECT_EQ(ostrel::kernel::control::system_threads_running(), threads);
    EXPECT_EQ(host.bus_changes(adapter), changes);
    EXPECT_EQ(run(test_unit_ready(0)).srb_status, SRB_STATUS_NO_DEVICE);

    ASSERT_EQ(program.attach(), STATUS_SUCCESS) << "a later attach works";
    expect_served_by(program, 0);
}

INSTANTIATE_TEST_SUITE_P(faults, attach_without_resources, ::testing::ValuesIn(attach_faults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::driver::testing
