// Data buffers go straight to unbuffered file I/O: their storage must stay
// 4096-aligned however they are sized, resized and copied.
#include "scsi/byte_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ostrel::scsi::testing {

namespace {

bool aligned(const data_buffer& buffer) { return reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096 == 0; }

TEST(data_buffer, storage_stays_4096_aligned) {
    data_buffer buffer(1);
    EXPECT_TRUE(aligned(buffer));
    for (std::size_t size : {4096, 4097, 65536, 1 << 20, 3, 12288}) {
        buffer.resize(size);
        EXPECT_TRUE(aligned(buffer)) << "after resize to " << size;
    }
    buffer.shrink_to_fit();
    EXPECT_TRUE(aligned(buffer));
    const data_buffer copy = buffer;
    EXPECT_TRUE(aligned(copy));
    data_buffer assigned;
    assigned.assign(5000, 0xEE);
    EXPECT_TRUE(aligned(assigned));
}

}  // namespace

}  // namespace ostrel::scsi::testing
