// The image files of the I/O benchmarks: every block written once, so that
// reads meet allocated blocks, not holes (which the file system answers
// without the disk).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace ostrel::bench {

inline void fill_image(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::vector<char> chunk(1 << 20, 0x5A);
    for (std::uint64_t at = 0; at < size; at += chunk.size())
        if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("cannot fill " + path.string());
    ::fsync(fd);
    ::close(fd);
}

}  // namespace ostrel::bench
