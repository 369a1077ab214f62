// kelvad against a host whose device connections have the tightest bounds
// of requests in flight it accepts: two requests, 1 MiB. kelvad keeps its
// fetch pending in the driver while it completes and asks for data-out, so
// a bound that held back the frames that end the fetch's wait would stop it
// for ever. With 1 MiB transfers at depth 32 every frame crosses the bytes.
#include <signal.h>

#include "tests/e2e/kelvad_fixture.h"

namespace ostrel::e2e::testing {
namespace {

class tight_bounds : public kelvad_test {
protected:
    void SetUp() override {
        served_host::settings tight;
        tight.max_device_requests = 2;
        tight.max_device_request_mib = 1;
        start_host(tight);
    }
    const std::string image = dir / "disk.img";
};

TEST_F(tight_bounds, KelvadServesADepthOf32LargeTransfersWithoutWaitingForEver) {
    auto kelvad = serving_kelvad(image);
    constexpr unsigned depth = 32;
    constexpr std::uint16_t blocks = 256;  // 1 MiB
    constexpr std::size_t size = std::size_t{blocks} * block_size;
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<std::unique_ptr<command_in_flight>> writes;
    for (unsigned i = 0; i < depth; ++i) {
        written.push_back(pattern(size, static_cast<std::uint8_t>(i + 1)));
        writes.push_back(host->submit(0, {0, cdb::write10(i * blocks, blocks), written.back(), 0}));
    }
    for (unsigned i = 0; i < depth; ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        auto outcome = writes[i]->wait();
        ASSERT_TRUE(outcome) << "a write never completed";
        EXPECT_EQ(outcome->srb_status, srb_status_success);
    }
    std::vector<std::unique_ptr<command_in_flight>> reads;
    for (unsigned i = 0; i < depth; ++i)
        reads.push_back(host->submit(0, {0, cdb::read10(i * blocks, blocks), {}, static_cast<std::uint32_t>(size)}));
    for (unsigned i = 0; i < depth; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        auto outcome = reads[i]->wait();
        ASSERT_TRUE(outcome) << "a read never completed";
        ASSERT_EQ(outcome->srb_status, srb_status_success);
        EXPECT_TRUE(outcome->data_in == written[i]) << "the data read back differ";
    }
    kelvad->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel::e2e::testing
