// vdisk::execute, through vdisk::run, on a real sparse image file: the input
// is a sequence of commands, each a transfer CDB built from chosen fields
// (block addresses around the ends of the disk, lengths that agree with the
// data-out or lie about it) or raw CDB bytes with any data-out, delivered one
// at a time or with several in flight.
//
// After every input:
// - every fetched command completed exactly once, with GOOD or with
//   CHECK CONDITION and 18 bytes of fixed-format sense;
// - the engine's count of pending requests is back to 0 when run() returns;
// - a READ past the last block ends in CHECK CONDITION, a good READ returns
//   exactly its blocks;
// - with one command at a time, a good READ returns what the last good
//   WRITE of this input put there, and the image file holds it too.
// Reads outside a buffer are the sanitizer's to find: each data-out buffer is
// allocated at exactly its size.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/vdisk.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::size_t max_commands = 24;
constexpr std::uint32_t max_generated_blocks = 16;
constexpr std::size_t max_raw_cdb = 34;
constexpr std::size_t max_raw_data_out = 3 * vdisk::block_size;
constexpr int wait_limit_ms = 10000;

constexpr std::uint8_t op_read10 = 0x28, op_write10 = 0x2A, op_read16 = 0x88, op_write16 = 0x8A;
// Operation codes that leave the medium as it is; any other raw CDB may
// change blocks, so the serial check forgets what it knew.
const std::set<std::uint8_t> reading_only{0x00, 0x03, 0x12, 0x1A, 0x25, 0x28, 0x2F, 0x35, 0x5A, 0x88, 0x8F, 0x91, 0x9E, 0xA0};

// One image for the process, in a directory of its own that goes at exit.
// Never destroyed: the exit handler still needs it.
const std::filesystem::path& image_directory() {
    static const auto* dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                       ("kelvad-vdisk-fuzz-" + std::to_string(::getpid())));
    return *dir;
}

std::filesystem::path image_path() {
    static const bool created = [] {
        std::filesystem::create_directories(image_directory());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(image_directory(), ignored);
        });
        return true;
    }();
    (void)created;
    return image_directory() / "vdisk.dat";
}

struct planned_command {
    std::uint64_t tag = 0;
    byte_vector cdb;
    std::vector<std::uint8_t> data_out;
    // Set for the transfers the harness built: what they address.
    bool generated = false;
    bool reads = false;
    bool writes = false;
    std::uint64_t lba = 0;
    std::uint32_t blocks = 0;
    std::uint64_t wait_until_at_most = 0;  // outstanding requests before this fetch
};

void put_be(byte_vector& cdb, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) cdb[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

std::uint8_t pattern_byte(std::uint64_t tag, std::size_t offset) {
    return static_cast<std::uint8_t>(tag * 131 + offset * 7 + (offset >> 12));
}

planned_command plan(FuzzedDataProvider& in, std::uint64_t tag, bool serial) {
    planned_command c;
    c.tag = tag;
    c.wait_until_at_most = serial ? 0 : in.ConsumeIntegralInRange<std::uint64_t>(0, 8);
    if (in.ConsumeBool()) {
        c.generated = true;
        const bool sixteen = in.ConsumeBool();
        c.writes = in.ConsumeBool();
        c.reads = !c.writes;
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: c.lba = in.ConsumeIntegralInRange<std::uint64_t>(0, 63); break;
        case 1: c.lba = vdisk::block_count - 8 + in.ConsumeIntegralInRange<std::uint64_t>(0, 16); break;
        default: c.lba = sixteen ? in.ConsumeIntegral<std::uint64_t>() : in.ConsumeIntegral<std::uint32_t>(); break;
        }
        c.blocks = in.ConsumeIntegralInRange<std::uint32_t>(0, max_generated_blocks);
        c.cdb.assign(sixteen ? 16 : 10, 0);
        if (sixteen) {
            c.cdb[0] = c.writes ? op_write16 : op_read16;
            put_be(c.cdb, 2, 8, c.lba);
            put_be(c.cdb, 10, 4, c.blocks);
        } else {
            c.lba &= 0xffffffffu;
            c.cdb[0] = c.writes ? op_write10 : op_read10;
            put_be(c.cdb, 2, 4, c.lba);
            put_be(c.cdb, 7, 2, c.blocks);
        }
        std::size_t data_size = 0;
        if (c.writes) {
            data_size = std::size_t{c.blocks} * vdisk::block_size;
            if (in.ConsumeProbability<float>() < 0.2f) data_size = in.ConsumeIntegralInRange<std::size_t>(0, data_size + 8192);
        }
        c.data_out.resize(data_size);
    } else {
        auto cdb_length = in.ConsumeIntegralInRange<std::size_t>(0, max_raw_cdb);
        c.cdb = in.ConsumeBytes<std::uint8_t>(cdb_length);
        c.data_out.resize(in.ConsumeProbability<float>() < 0.3f ? in.ConsumeIntegralInRange<std::size_t>(0, max_raw_data_out) : 0);
    }
    for (std::size_t i = 0; i < c.data_out.size(); ++i) c.data_out[i] = pattern_byte(tag, i);
    return c;
}

class fuzz_adapter final : public scsi_adapter {
public:
    fuzz_adapter(std::vector<planned_command> plan, bool serial, int image_fd)
        : plan_(std::move(plan)), serial_(serial), image_fd_(image_fd) {}

    vdisk* disk = nullptr;

    void fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, data_buffer& data_out) override {
        if (next_ == plan_.size()) {
            wait_until_outstanding(0);
            throw win::windows_error(ERROR_DEVICE_NOT_CONNECTED);
        }
        const planned_command& c = plan_[next_++];
        wait_until_outstanding(c.wait_until_at_most);
        tag = c.tag;
        timeout = 30;
        cdb = c.cdb;
        // Exactly its size, so that a read past the end is caught.
        if (!c.data_out.empty()) data_out = data_buffer(c.data_out.begin(), c.data_out.end());
        fetched_.insert(tag);
    }

    void complete(std::uint64_t tag, const data_buffer& data_out, const data_buffer& data_in,
                  const byte_vector& sense) override {
        FUZZ_CHECK(fetched_.count(tag) == 1);
        FUZZ_CHECK(completed_.insert(tag).second);
        const bool good = sense.empty();
        if (!good) {
            FUZZ_CHECK(sense.size() == 18);
            FUZZ_CHECK((sense[0] & 0x7f) == 0x70);
            FUZZ_CHECK((sense[2] & 0x0f) != 0);  // a CHECK CONDITION says why
        }
        const planned_command& c = plan_[tag];
        if (!c.generated) {
            if (serial_ && (c.cdb.empty() || !reading_only.count(c.cdb[0]))) known_.clear();
            return;
        }
        const bool past_end = c.lba + c.blocks > vdisk::block_count || c.lba + c.blocks < c.lba;
        if (c.reads) {
            if (past_end && c.blocks > 0) FUZZ_CHECK(!good);
            if (good) FUZZ_CHECK(data_in.size() == std::size_t{c.blocks} * vdisk::block_size);
            if (good && serial_) check_read(c, data_in);
            return;
        }
        if (past_end && c.blocks > 0) FUZZ_CHECK(!good);
        for (std::uint32_t b = 0; b < c.blocks; ++b) known_.erase(c.lba + b);
        const bool whole = c.data_out.size() == std::size_t{c.blocks} * vdisk::block_size;
        if (good && serial_ && whole) {
            for (std::uint32_t b = 0; b < c.blocks; ++b) {
                auto& block = known_[c.lba + b];
                block.assign(c.data_out.begin() + std::ptrdiff_t{b} * vdisk::block_size,
                             c.data_out.begin() + std::ptrdiff_t{b + 1} * vdisk::block_size);
                check_image(c.lba + b, block);
            }
        }
    }

    void check_all_completed() const {
        FUZZ_CHECK(completed_ == fetched_);
        FUZZ_CHECK(fetched_.size() == plan_.size());
    }

private:
    void wait_until_outstanding(std::uint64_t n) {
        for (int waited = 0; disk->outstanding() > n; ++waited) {
            FUZZ_CHECK(waited < wait_limit_ms);  // a request that never completes
            SleepEx(1, TRUE);
        }
    }

    void check_read(const planned_command& c, const data_buffer& data_in) const {
        for (std::uint32_t b = 0; b < c.blocks; ++b) {
            auto found = known_.find(c.lba + b);
            if (found == known_.end()) continue;
            FUZZ_CHECK(std::equal(found->second.begin(), found->second.end(),
                                  data_in.begin() + std::ptrdiff_t{b} * vdisk::block_size));
        }
    }

    void check_image(std::uint64_t lba, const std::vector<std::uint8_t>& block) const {
        std::vector<std::uint8_t> on_file(vdisk::block_size);
        const auto got = ::pread(image_fd_, on_file.data(), on_file.size(), static_cast<off_t>(lba * vdisk::block_size));
        FUZZ_CHECK(got == static_cast<ssize_t>(on_file.size()));
        FUZZ_CHECK(on_file == block);
    }

    std::vector<planned_command> plan_;
    bool serial_;
    int image_fd_;
    std::size_t next_ = 0;
    std::set<std::uint64_t> fetched_;
    std::set<std::uint64_t> completed_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> known_;  // block contents written by this input
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool serial = in.ConsumeBool();
    std::vector<planned_command> commands;
    while (commands.size() < max_commands && in.remaining_bytes() > 0)
        commands.push_back(plan(in, commands.size(), serial));

    // The harness reads the image back through a descriptor of its own,
    // opened (and the file created) once; the engine gives it its size.
    static const int image_fd = ::open(image_path().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    FUZZ_CHECK(image_fd >= 0);

    fuzz_adapter adapter(std::move(commands), serial, image_fd);
    vdisk disk(adapter);
    adapter.disk = &disk;
    disk.open(image_path().wstring());
    disk.run();
    FUZZ_CHECK(disk.outstanding() == 0);
    adapter.check_all_completed();
    disk.close();
    return 0;
}
