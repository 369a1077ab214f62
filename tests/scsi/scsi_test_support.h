// Helpers for tests that run SCSI commands through vdisk::execute: byte
// strings written as the tables write them, and a fixture that captures what
// a command hands back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "engine/vdisk.h"

namespace ostrel::scsi::testing {

using bytes = std::vector<std::uint8_t>;

// "00 00 FF FF" -> {0x00, 0x00, 0xFF, 0xFF}
inline bytes hex(std::string_view text) {
    bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ' ') continue;
        value = value << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

inline bytes ascii(std::string_view text) { return bytes(text.begin(), text.end()); }

inline bytes zeros(std::size_t n) { return bytes(n, 0); }

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A CDB of `size` zero bytes with the given leading bytes.
inline byte_vector cdb_of(std::size_t size, std::initializer_list<std::uint8_t> leading) {
    byte_vector cdb(size, 0);
    std::size_t i = 0;
    for (std::uint8_t b : leading) cdb.at(i++) = b;
    return cdb;
}

// The sense bytes of fixed format for one key/ASC/ASCQ, written out in full
// here rather than built by the code under test.
inline bytes expected_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
    bytes sense = hex("70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");
    sense[2] = key;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

// An adapter for commands that complete without the serving loop: nothing
// may fetch from it or complete through it.
class unused_adapter : public scsi_adapter {
public:
    void fetch(std::uint64_t&, std::uint64_t&, byte_vector&, data_buffer&) override {
        ADD_FAILURE() << "fetch called";
    }
    void complete(std::uint64_t, const data_buffer&, const data_buffer&, const byte_vector&) override {
        ADD_FAILURE() << "complete called";
    }
};

struct command_result {
    bool completed = false;
    bytes sense;
    bytes data_in;
    std::size_t data_out_size = 0;  // reported to the driver as consumed
};

// Runs one command through vdisk::execute with an on_complete of its own that
// records the result and frees the request.
class command_fixture : public ::testing::Test {
protected:
    unused_adapter adapter;
    vdisk disk{adapter};

    command_result run(const byte_vector& cdb, const bytes& data_out = {}) {
        command_result result;
        auto* request = new vdisk_request;
        request->cdb = cdb;
        request->data_out.assign(data_out.begin(), data_out.end());
        request->on_complete = [&result](const vdisk_request& done) {
            result.sense = done.sense;
            result.data_in.assign(done.data_in.begin(), done.data_in.end());
            result.data_out_size = done.data_out.size();
            result.completed = true;
            delete &done;  // last: this closure lives inside the request
        };
        disk.execute(*request);
        EXPECT_TRUE(result.completed) << "the command did not complete at once";
        return result;
    }
};

}  // namespace ostrel::scsi::testing
