// Commands per second through the ostrel driver in the port host: submitting
// threads start TEST UNIT READY (or READ of 4 KiB) on the program's target and
// wait for each; serving threads answer every command at once with fetch and
// complete on one attached handle. Baselines measured in the same run:
//   - request_block_round_trip: a FLUSH that HwStartIo completes at once
//     (the port host's own cost of one request block);
//   - service_request_round_trip: a read_data with an unknown tag, which the
//     driver fails at once (the cost of one service request);
//   - handoff_chain: the three wake-ups a cycle needs, with nothing else:
//     the measuring thread wakes a second thread, which wakes a third, which
//     wakes the first again, through kernel events of the stand-in.
// A command cycle costs one request block, two service requests and the
// hand-offs between threads: HwStartIo -> client worker -> serving thread ->
// submitting thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "driver/ostrel_driver.h"
#include "platform/port/port_host.h"
#include "protocol/ostrel_protocol.h"
#include "tests/driver/protocol_records.h"

namespace {

namespace protocol = ostrel_protocol;
using ostrel::driver::testing::completion_record;
using ostrel::driver::testing::fetch_output_length;
using ostrel::driver::testing::fetch_request;
using ostrel::driver::testing::parse_fetch;

// The driver loaded in a port host, one adapter and one attached handle,
// served by `servers` threads until the world ends.
class bench_world {
public:
    bench_world() {
        ostrel::port::host_options options;
        options.automatic_rescan = false;
        host = std::make_unique<ostrel::port::port_host>(options);
        host->load(DriverEntry);
        adapter = *host->add_adapter();
        host->open(adapter, file);
        host->ioctl(file, protocol::service_ioctl, ostrel::driver::testing::client_request(protocol::attach), 0);
        host->open(adapter, idle_file);
    }

    ~bench_world() {
        set_servers(0);
        host->close(file);
        host->close(idle_file);
        host->unload();
    }

    void set_servers(unsigned count) {
        if (count == servers.size()) return;
        // Detaching ends every server's fetch; attach again for the new set.
        host->ioctl(file, protocol::service_ioctl, ostrel::driver::testing::client_request(protocol::detach), 0);
        for (auto& server : servers) server.join();
        servers.clear();
        if (count == 0) return;
        host->ioctl(file, protocol::service_ioctl, ostrel::driver::testing::client_request(protocol::attach), 0);
        for (unsigned i = 0; i < count; ++i) servers.emplace_back([this] { serve(); });
    }

    std::unique_ptr<ostrel::port::port_host> host;
    ostrel::port::adapter_id adapter = 0;
    ostrel::port::file_id file = 0;       // the serving program's client
    ostrel::port::file_id idle_file = 0;  // a handle that never attached

private:
    void serve() {
        const std::vector<uint8_t> fetch = fetch_request();
        const ULONG output = fetch_output_length();
        std::vector<uint8_t> data_in;
        for (;;) {
            auto command = parse_fetch(host->ioctl(file, protocol::service_ioctl, fetch, output));
            if (command.status != STATUS_SUCCESS) return;
            data_in.assign(command.header.data_in_length, 0x5A);
            host->ioctl(file, protocol::service_ioctl,
                        completion_record({.tag = command.header.tag,
                                           .data_out_length = command.header.data_out_length,
                                           .data_in = data_in}),
                        0);
        }
    }

    std::vector<std::thread> servers;
};

bench_world* world = nullptr;

ostrel::port::scsi_request command(uint32_t data_in_length) {
    ostrel::port::scsi_request request;
    request.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // READ(10) of one block, or a TEST UNIT READY shape
    if (!data_in_length) request.cdb = {0x00, 0, 0, 0, 0, 0};
    request.data_in_length = data_in_length;
    request.form = ostrel::port::block_form::extended;
    return request;
}

void run_commands(benchmark::State& state, const ostrel::port::scsi_request& request) {
    for (auto _ : state) {
        const auto& result = world->host->execute(world->adapter, request);
        if (result.srb_status != SRB_STATUS_SUCCESS) {
            state.SkipWithError("a command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void request_block_round_trip(benchmark::State& state) {
    ostrel::port::function_request flush;
    flush.function = SRB_FUNCTION_FLUSH;
    for (auto _ : state) {
        auto result = world->host->submit(world->adapter, flush).wait();
        benchmark::DoNotOptimize(result.srb_status);
    }
    state.SetItemsProcessed(state.iterations());
}

void service_request_round_trip(benchmark::State& state) {
    const std::vector<uint8_t> request = ostrel::driver::testing::data_request(0x5EED);
    for (auto _ : state) {
        auto result = world->host->ioctl(world->file, protocol::service_ioctl, request, 16);
        if (result.status != STATUS_NOT_FOUND) {
            state.SkipWithError("read_data with an unknown tag did not fail at once");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Two threads that pass a token on through synchronization events.
class handoff_chain_threads {
public:
    handoff_chain_threads() {
        for (auto& event : events) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        relays.emplace_back([this] { relay(events[0], events[1]); });
        relays.emplace_back([this] { relay(events[1], events[2]); });
    }
    ~handoff_chain_threads() {
        stopping = true;
        KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
        for (auto& thread : relays) thread.join();
    }
    void round_trip() {
        KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&events[2], Executive, KernelMode, FALSE, nullptr);
    }

private:
    void relay(KEVENT& from, KEVENT& to) {
        for (;;) {
            KeWaitForSingleObject(&from, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&to, IO_NO_INCREMENT, FALSE);
            if (stopping) return;
        }
    }
    KEVENT events[3];
    std::atomic<bool> stopping{false};
    std::vector<std::thread> relays;
};

void handoff_chain(benchmark::State& state) {
    handoff_chain_threads chain;
    for (auto _ : state) chain.round_trip();
    state.SetItemsProcessed(state.iterations());
}

void command_cycle(benchmark::State& state) {
    if (state.thread_index() == 0) world->set_servers(static_cast<unsigned>(state.range(0)));
    run_commands(state, command(0));
}

void command_cycle_read_4k(benchmark::State& state) {
    if (state.thread_index() == 0) world->set_servers(static_cast<unsigned>(state.range(0)));
    run_commands(state, command(4096));
}

}  // namespace

// Thread 0 sets the number of serving threads before its loop starts; every
// thread's loop begins at a common barrier, so no command is sent before
// the servers run. Real time, since the work is spread over threads the
// benchmark does not own.
BENCHMARK(handoff_chain)->UseRealTime();
BENCHMARK(request_block_round_trip)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(service_request_round_trip)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(command_cycle)->ArgName("servers")->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(command_cycle)->ArgName("servers")->Arg(4)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(command_cycle_read_4k)->ArgName("servers")->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_world instance;
    world = &instance;
    instance.set_servers(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world = nullptr;
    return 0;
}
