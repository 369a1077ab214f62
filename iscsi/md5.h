// MD5 (RFC 1321), the hash of CHAP with algorithm 5 (RFC 1994).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ostrel::iscsi {

using md5_digest = std::array<std::uint8_t, 16>;

class md5 {
public:
    md5();
    void update(std::span<const std::uint8_t> bytes);
    md5_digest finish();

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 4> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::uint64_t length_ = 0;  // bytes hashed so far
};

}  // namespace ostrel::iscsi
