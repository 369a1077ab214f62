// A device client that floods the host and reads no replies, for measuring
// what such a client costs the host (its RSS, watched from outside):
//   e2e_device_flood SOCKET outputs COUNT BYTES  COUNT frames announcing BYTES of output each
//   e2e_device_flood SOCKET fetches COUNT        an attach, then COUNT fetches the driver holds
// It prints how many frames it wrote, then waits until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/ostrel_protocol.h"
#include "tests/e2e/raw_ring_client.h"

namespace proto = ostrel_protocol;

namespace {

template <typename Record>
std::vector<std::uint8_t> bytes_of(const Record& record) {
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[2];
    const unsigned long count = std::strtoul(argv[3], nullptr, 10);
    ostrel::e2e::testing::raw_ring_client client(argv[1]);
    if (!client.open()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> input;
    std::uint32_t output_length = 0;
    if (mode == "outputs" && argc == 5) {
        proto::client_request unknown{};
        unknown.operation = 0x00079999;
        input.assign(proto::minimum_input, 0);
        std::memcpy(input.data(), &unknown.operation, sizeof unknown.operation);
        output_length = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    } else if (mode == "fetches") {
        proto::client_request attach{};
        attach.operation = proto::attach;
        ostrel::transport::device_frames::reply_header reply{};
        if (!client.send_request(1, bytes_of(attach), 0, proto::service_ioctl) || !client.receive(&reply, sizeof reply))
            return 1;
        proto::fetch_request fetch{};
        fetch.operation = proto::fetch;
        fetch.max_cdb = proto::program_max_cdb;
        input = bytes_of(fetch);
        output_length = sizeof(proto::fetched_command) + proto::program_max_cdb;
    } else {
        return 2;
    }
    unsigned long written = 0;
    while (written < count && client.send_request(written + 2, input, output_length, proto::service_ioctl)) ++written;
    std::printf("%lu frames written\n", written);
    std::fflush(stdout);
    pause();
}
