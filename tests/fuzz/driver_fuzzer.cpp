// The ostrel driver through the port host, played from both sides: request
// blocks of both forms arrive from Storport's clients while serving programs
// on several file objects attach, detach, fetch, read data-out, complete with
// lengths that lie and buffers of odd sizes, and close; pool allocations
// fail now and then.
//
// After every input:
// - every request block and every service request completes exactly once,
//   within a bound, once the programs have closed their files;
// - a fetch hands out only a command that was submitted and is not out with
//   another fetch, with its own CDB, lengths and (cut to max_cdb) bytes;
//   read_data returns the command's own data-out bytes;
// - a command completed by an honest GOOD record ends with exactly the
//   data-in bytes the program gave; a tag completed once is refused after;
// - the driver unloads with no pool block of its tag left.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "driver/ostrel_driver.h"
#include "platform/kernel/linux/kernel_control.h"
#include "platform/port/port_host.h"
#include "tests/driver/driver_pool_tag.h"
#include "tests/driver/protocol_records.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace protocol = ostrel_protocol;
using namespace ostrel::port;
using namespace std::chrono_literals;

constexpr std::size_t max_operations = 48;
constexpr std::size_t max_files = 3;
constexpr std::uint8_t max_target = 3;
constexpr auto completion_bound = 20s;
constexpr auto short_wait = 2ms;
using ostrel::driver::testing::driver_pool_tag;

struct submitted_block {
    scsi_request request;  // empty CDB for a function request
    scsi_ticket ticket;
    std::shared_ptr<std::atomic<int>> completions = std::make_shared<std::atomic<int>>(0);
    bool handed_out = false;  // with a fetch now
    // The data-out length its fetch stated: an honest program consumes that
    // much (a legacy block's one buffer may be longer than its data-out).
    std::uint64_t fetched_data_out_length = 0;
    // The data-in an honest GOOD completion gave, to be found in the result.
    std::optional<std::vector<std::uint8_t>> expected_data_in;
};

struct pending_service {
    service_ticket ticket;
    std::shared_ptr<std::atomic<int>> completions;
    std::size_t file_slot;
    std::uint64_t max_cdb = 0;  // for a fetch; 0 otherwise
    bool fetch = false;
};

class driver_script {
public:
    driver_script(FuzzedDataProvider& in, port_host& host, adapter_id adapter)
        : in_(in), host_(host), adapter_(adapter) {}

    void play();
    void finish();
    // After unload: nothing completed a second time late.
    void check_each_completed_once() const;

private:
    void submit_command();
    void submit_function();
    void open_file();
    void close_file();
    void service(std::vector<std::uint8_t> input, ULONG output_length, std::uint64_t max_cdb, bool fetch);
    void complete_command();
    void read_data();
    void raw_service();
    void judge_finished_services();
    void judge_fetch(const pending_service& p, const service_result& r);
    submitted_block* block_of_tag(std::uint64_t tag);
    std::uint64_t pick_tag();
    std::optional<std::size_t> pick_file();

    FuzzedDataProvider& in_;
    port_host& host_;
    adapter_id adapter_;
    std::vector<std::optional<file_id>> files_ = std::vector<std::optional<file_id>>(max_files);
    std::vector<submitted_block> blocks_;
    std::vector<pending_service> services_;
    std::map<std::uint64_t, std::size_t> tags_;  // tag of a fetched command -> index in blocks_
    std::set<std::uint64_t> unnamed_tags_;        // fetched with too few CDB bytes to tell which
};

std::optional<std::size_t> driver_script::pick_file() {
    const auto slot = in_.ConsumeIntegralInRange<std::size_t>(0, max_files - 1);
    if (!files_[slot]) return std::nullopt;
    return slot;
}

void driver_script::submit_command() {
    submitted_block b;
    scsi_request& r = b.request;
    r.address.target = in_.ConsumeIntegralInRange<std::uint8_t>(0, max_target);
    if (in_.ConsumeProbability<float>() < 0.05f) r.address.lun = in_.ConsumeIntegral<std::uint8_t>();
    const auto form = in_.ConsumeIntegralInRange<int>(0, 2);
    r.form = form == 0 ? block_form::legacy : form == 1 ? block_form::extended : block_form::automatic;
    const std::size_t longest = r.form == block_form::legacy ? 16 : 260;
    auto length = in_.ConsumeIntegralInRange<std::size_t>(3, in_.ConsumeBool() ? 16 : longest);
    r.cdb.assign(length, 0);
    r.cdb[0] = in_.ConsumeIntegral<std::uint8_t>();
    // The driver reads no CDB: its bytes name the command, so that a fetch
    // can be matched to it.
    r.cdb[1] = static_cast<std::uint8_t>(blocks_.size());
    r.cdb[2] = static_cast<std::uint8_t>(blocks_.size() >> 8);
    for (std::size_t i = 3; i < length; ++i) r.cdb[i] = static_cast<std::uint8_t>(i * 5);
    if (in_.ConsumeBool()) {
        r.data_out.resize(in_.ConsumeIntegralInRange<std::size_t>(1, 70000));
        for (std::size_t i = 0; i < r.data_out.size(); ++i) r.data_out[i] = static_cast<std::uint8_t>(i * 3 + blocks_.size());
    }
    if (in_.ConsumeBool()) r.data_in_length = in_.ConsumeIntegralInRange<std::uint32_t>(1, 70000);
    r.sense_length = in_.ConsumeBool() ? 18 : in_.ConsumeIntegralInRange<std::uint8_t>(0, 255);
    if (in_.ConsumeBool()) r.tag = queue_tag{static_cast<UCHAR>(SRB_SIMPLE_TAG_REQUEST + in_.ConsumeIntegralInRange<int>(0, 2)),
                                             in_.ConsumeIntegral<std::uint8_t>()};
    auto counter = b.completions;
    b.ticket = host_.submit(adapter_, r, [counter](const scsi_result&) { ++*counter; });
    blocks_.push_back(std::move(b));
}

void driver_script::submit_function() {
    static constexpr UCHAR functions[] = {SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_LOGICAL_UNIT,
                                          SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_FLUSH, SRB_FUNCTION_SHUTDOWN,
                                          SRB_FUNCTION_RESET_BUS};
    function_request f;
    f.function = in_.PickValueInArray(functions);
    f.address.target = in_.ConsumeIntegralInRange<std::uint8_t>(0, max_target);
    f.form = in_.ConsumeBool() ? block_form::legacy : block_form::extended;
    submitted_block b;
    auto counter = b.completions;
    b.ticket = host_.submit(adapter_, f, [counter](const scsi_result&) { ++*counter; });
    blocks_.push_back(std::move(b));
}

void driver_script::open_file() {
    const auto slot = in_.ConsumeIntegralInRange<std::size_t>(0, max_files - 1);
    if (files_[slot]) return;
    file_id f = 0;
    if (host_.open(adapter_, f) == STATUS_SUCCESS) files_[slot] = f;
}

void driver_script::close_file() {
    auto slot = pick_file();
    if (!slot) return;
    host_.close(*files_[*slot]);
    files_[*slot].reset();
}

void driver_script::service(std::vector<std::uint8_t> input, ULONG output_length, std::uint64_t max_cdb, bool fetch) {
    auto slot = pick_file();
    if (!slot) return;
    pending_service p;
    p.completions = std::make_shared<std::atomic<int>>(0);
    p.file_slot = *slot;
    p.max_cdb = max_cdb;
    p.fetch = fetch;
    auto counter = p.completions;
    // Another control code now and then; METHOD_BUFFERED (low bits 0), the
    // only method the I/O manager stand-in builds.
    const ULONG code = in_.ConsumeProbability<float>() < 0.03f ? in_.ConsumeIntegral<ULONG>() & ~ULONG{3}
                                                                : protocol::service_ioctl;
    p.ticket = host_.submit_ioctl(*files_[*slot], code, input, output_length,
                                  [counter](const service_result&) { ++*counter; });
    services_.push_back(std::move(p));
}

submitted_block* driver_script::block_of_tag(std::uint64_t tag) {
    auto found = tags_.find(tag);
    return found == tags_.end() ? nullptr : &blocks_[found->second];
}

std::uint64_t driver_script::pick_tag() {
    if (!unnamed_tags_.empty() && in_.ConsumeProbability<float>() < 0.1f) return *unnamed_tags_.begin();
    if (!tags_.empty() && in_.ConsumeProbability<float>() < 0.9f) {
        auto it = tags_.begin();
        std::advance(it, in_.ConsumeIntegralInRange<std::size_t>(0, tags_.size() - 1));
        return it->first;
    }
    return in_.ConsumeIntegral<std::uint64_t>();
}

void driver_script::complete_command() {
    ostrel::driver::testing::completion c;
    c.tag = pick_tag();
    const bool honest = in_.ConsumeProbability<float>() < 0.7f;
    static constexpr std::uint8_t statuses[] = {protocol::scsi_good, protocol::scsi_good,
                                                protocol::scsi_check_condition, protocol::scsi_busy, 0x18};
    c.scsi_status = in_.PickValueInArray(statuses);
    submitted_block* b = block_of_tag(c.tag);
    const std::uint32_t asked = b ? b->request.data_in_length : 0;
    c.data_in.resize(in_.ConsumeBool() ? asked : in_.ConsumeIntegralInRange<std::size_t>(0, asked + 600));
    for (std::size_t i = 0; i < c.data_in.size(); ++i) c.data_in[i] = static_cast<std::uint8_t>(i ^ c.tag);
    if (c.scsi_status == protocol::scsi_check_condition) c.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0};
    c.data_out_length = b ? b->fetched_data_out_length : 0;
    if (!honest) {
        if (in_.ConsumeBool()) c.stated_data_in_length = in_.ConsumeIntegral<std::uint64_t>() % 100000;
        if (in_.ConsumeBool()) c.stated_sense_length = in_.ConsumeIntegralInRange<std::uint64_t>(0, 300);
        if (in_.ConsumeBool()) c.data_out_length = in_.ConsumeIntegral<std::uint64_t>();
    }
    auto record = ostrel::driver::testing::completion_record(c);
    if (in_.ConsumeProbability<float>() < 0.05f) record.resize(in_.ConsumeIntegralInRange<std::size_t>(0, record.size()));
    // Judged when it completes: whether the driver took it decides what the
    // command's result must show.
    auto slot = pick_file();
    if (!slot) return;
    const bool takes_honestly = honest && record.size() == sizeof(protocol::completion_record) + c.data_in.size() + c.sense.size() &&
                                c.scsi_status == protocol::scsi_good && c.data_in.size() <= asked;
    auto result = host_.ioctl(*files_[*slot], protocol::service_ioctl, record, 0);
    if (!b) return;
    if (result.status == STATUS_SUCCESS) {
        FUZZ_CHECK(b->handed_out);  // only a command out with a fetch can be completed
        b->handed_out = false;
        tags_.erase(c.tag);
        if (takes_honestly) b->expected_data_in = c.data_in;
    }
}

void driver_script::read_data() {
    const auto tag = pick_tag();
    const ULONG length = in_.ConsumeBool() ? 70000 : in_.ConsumeIntegralInRange<ULONG>(0, 70000);
    auto slot = pick_file();
    if (!slot) return;
    auto result = host_.ioctl(*files_[*slot], protocol::service_ioctl, ostrel::driver::testing::data_request(tag),
                              length);
    if (result.status != STATUS_SUCCESS) return;
    if (unnamed_tags_.count(tag)) return;
    submitted_block* b = block_of_tag(tag);
    FUZZ_CHECK(b != nullptr);  // data-out of a command never fetched
    const auto& out = b->request.data_out;
    // A legacy block's shared buffer is the data-out followed by zeros.
    FUZZ_CHECK(result.output.size() <= std::max<std::size_t>(out.size(), b->request.data_in_length));
    for (std::size_t i = 0; i < result.output.size(); ++i) FUZZ_CHECK(result.output[i] == (i < out.size() ? out[i] : 0));
}

void driver_script::raw_service() {
    auto input = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 100));
    if (input.size() >= 4 && in_.ConsumeBool()) {
        static constexpr std::uint32_t operations[] = {protocol::attach, protocol::detach, protocol::fetch,
                                                       protocol::read_data, protocol::complete};
        const std::uint32_t op = in_.PickValueInArray(operations);
        std::memcpy(input.data(), &op, sizeof op);
    }
    // Never a fetch that could take a command unseen: raw fetches are judged
    // as fetches.
    std::uint32_t op = 0;
    if (input.size() >= 4) std::memcpy(&op, input.data(), sizeof op);
    std::uint64_t max_cdb = 0;
    if (input.size() >= 16) std::memcpy(&max_cdb, input.data() + 8, sizeof max_cdb);
    service(std::move(input), in_.ConsumeIntegralInRange<ULONG>(0, 400), max_cdb, op == protocol::fetch);
}

void driver_script::judge_fetch(const pending_service& p, const service_result& r) {
    if (r.status != STATUS_SUCCESS) return;
    auto f = ostrel::driver::testing::parse_fetch(r);
    FUZZ_CHECK(r.output.size() >= sizeof(protocol::fetched_command));
    FUZZ_CHECK(f.header.cdb_length >= 3);
    FUZZ_CHECK(f.cdb.size() == std::min<std::uint64_t>(f.header.cdb_length, p.max_cdb));
    // Which command: its bytes 1 and 2, when the fetch brought them. With
    // fewer, it must still be one of the commands waiting for a program; its
    // tag is not followed further.
    if (f.cdb.size() < 3) {
        const bool waiting = std::any_of(blocks_.begin(), blocks_.end(), [&](const submitted_block& b) {
            return !b.handed_out && b.request.cdb.size() == f.header.cdb_length &&
                   std::equal(f.cdb.begin(), f.cdb.end(), b.request.cdb.begin());
        });
        FUZZ_CHECK(waiting);
        unnamed_tags_.insert(f.header.tag);
        return;
    }
    const std::size_t index = f.cdb[1] | std::size_t{f.cdb[2]} << 8;
    FUZZ_CHECK(index < blocks_.size());
    submitted_block& b = blocks_[index];
    FUZZ_CHECK(!b.request.cdb.empty());
    FUZZ_CHECK(!b.handed_out);        // out with two fetches at once
    FUZZ_CHECK(f.header.cdb_length == b.request.cdb.size());
    FUZZ_CHECK(std::equal(f.cdb.begin(), f.cdb.end(), b.request.cdb.begin()));
    if (std::getenv("FUZZ_TRACE"))
        std::fprintf(stderr, "fetched command %zu: form %d, data-out %zu (stated %llu), data-in %u (stated %llu)\n", index,
                     static_cast<int>(b.request.form), b.request.data_out.size(),
                     static_cast<unsigned long long>(f.header.data_out_length), b.request.data_in_length,
                     static_cast<unsigned long long>(f.header.data_in_length));
    // A legacy block has one buffer and one length for both directions (the
    // driver registers for extended blocks: automatic means extended).
    const bool shared = b.request.form == block_form::legacy && !b.request.data_out.empty() && b.request.data_in_length;
    const std::uint64_t both = std::max<std::uint64_t>(b.request.data_out.size(), b.request.data_in_length);
    FUZZ_CHECK(f.header.data_out_length == (shared ? both : b.request.data_out.size()));
    FUZZ_CHECK(f.header.data_in_length == (shared ? both : b.request.data_in_length));
    FUZZ_CHECK(tags_.count(f.header.tag) == 0);  // one tag names one command at a time
    b.handed_out = true;
    b.fetched_data_out_length = f.header.data_out_length;
    tags_[f.header.tag] = index;
}

void driver_script::judge_finished_services() {
    for (auto it = services_.begin(); it != services_.end();) {
        if (!it->ticket.peek()) {
            ++it;
            continue;
        }
        if (it->fetch) judge_fetch(*it, it->ticket.wait());
        it = services_.erase(it);
    }
    // A command that ended (its program closed, it was aborted or reset)
    // is no longer out with anyone.
    for (auto it = tags_.begin(); it != tags_.end();) {
        if (blocks_[it->second].completions->load() > 0) {
            blocks_[it->second].handed_out = false;
            it = tags_.erase(it);
        } else {
            ++it;
        }
    }
}

void driver_script::play() {
    for (std::size_t i = 0; i < max_operations && in_.remaining_bytes() > 0; ++i) {
        switch (in_.ConsumeIntegralInRange<int>(0, 13)) {
        case 0:
        case 1: submit_command(); break;
        case 2: submit_function(); break;
        case 3: open_file(); break;
        case 4: close_file(); break;
        case 5: service(ostrel::driver::testing::client_request(protocol::attach), 0, 0, false); break;
        case 6: service(ostrel::driver::testing::client_request(protocol::detach), 0, 0, false); break;
        case 7:
        case 8: {
            const std::uint64_t max_cdb = in_.ConsumeBool() ? protocol::program_max_cdb : in_.ConsumeIntegralInRange<std::uint64_t>(0, 300);
            const ULONG out = in_.ConsumeBool() ? ostrel::driver::testing::fetch_output_length(max_cdb)
                                                : in_.ConsumeIntegralInRange<ULONG>(0, 400);
            service(ostrel::driver::testing::fetch_request(max_cdb), out, max_cdb, true);
            break;
        }
        case 9: complete_command(); break;
        case 10: read_data(); break;
        case 11: raw_service(); break;
        case 12: ostrel::kernel::control::fail_pool_allocation(in_.ConsumeIntegralInRange<unsigned>(1, 8), driver_pool_tag); break;
        default: std::this_thread::sleep_for(short_wait); break;
        }
        judge_finished_services();
    }
}

// The port wakes a ticket's waiter first, then runs its callback.
void wait_for_callback(const std::atomic<int>& completions) {
    const auto deadline = std::chrono::steady_clock::now() + completion_bound;
    while (completions.load() == 0) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::yield();
    }
}

void driver_script::check_each_completed_once() const {
    for (const auto& b : blocks_) FUZZ_CHECK(b.completions->load() == 1);
}

void driver_script::finish() {
    ostrel::kernel::control::clear_faults();
    for (auto& f : files_)
        if (f) host_.close(*f), f.reset();
    for (auto& p : services_) {
        FUZZ_CHECK(p.ticket.wait_for(completion_bound) != nullptr);  // a service request never completed
        if (p.fetch) judge_fetch(p, p.ticket.wait());
        wait_for_callback(*p.completions);
    }
    for (auto& b : blocks_) {
        const scsi_result* r = b.ticket.wait_for(completion_bound);
        FUZZ_CHECK(r != nullptr);  // a request block never completed
        wait_for_callback(*b.completions);
        if (b.expected_data_in) {
            FUZZ_CHECK(r->data_in == *b.expected_data_in);
            const auto status = r->srb_status & 0x3f;
            FUZZ_CHECK(status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    host_options options;
    options.automatic_rescan = false;  // the script plays the programs
    {
        port_host host(options);
        FUZZ_CHECK(host.load(DriverEntry) == STATUS_SUCCESS);
        auto adapter = host.add_adapter();
        FUZZ_CHECK(adapter.has_value());
        driver_script script(in, host, *adapter);
        script.play();
        script.finish();
        host.unload();  // bug-checks on a pool block left
        script.check_each_completed_once();
    }
    for (const auto& block : ostrel::kernel::control::pool_outstanding()) FUZZ_CHECK(block.tag != driver_pool_tag);
    return 0;
}
