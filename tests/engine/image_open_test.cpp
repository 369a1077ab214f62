// How the engine really opens its image, seen from outside the engine: the
// descriptor's flags (written through, unbuffered where the file system
// allows it, read and write) and the share mode other openers meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "tests/engine/engine_fixture.h"

namespace ostrel::engine::testing {

namespace {

// The status flags of this process's descriptor open on `path`, from
// /proc/self/fdinfo; nullopt when no descriptor is open on it.
std::optional<int> descriptor_flags(const std::filesystem::path& path) {
    const auto wanted = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target != wanted) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string field; info >> field;) {
            if (field != "flags:") continue;
            std::string octal;
            info >> octal;
            return std::stoi(octal, nullptr, 8);
        }
    }
    return std::nullopt;
}

bool file_system_has_direct_io(const std::filesystem::path& dir) {
    const std::string probe = (dir / ".direct_probe").string();
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    ::unlink(probe.c_str());
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class image_open : public engine_fixture {};

TEST_F(image_open, is_written_through_and_unbuffered_for_reading_and_writing) {
    open_image();
    const auto flags = descriptor_flags(image_path);
    ASSERT_TRUE(flags.has_value()) << "no descriptor open on the image";
    EXPECT_EQ(*flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(*flags & O_DSYNC, O_DSYNC) << "not written through";
    if (file_system_has_direct_io(directory.path()))
        EXPECT_EQ(*flags & O_DIRECT, O_DIRECT) << "buffered by the file system";
    disk.close();
}

// While the engine serves, others may read the image but not write it, and
// a reader must let the engine go on writing.
TEST_F(image_open, lets_others_only_read_while_it_serves) {
    open_image();
    struct opener_case {
        const char* name;
        DWORD access;
        DWORD share;
        DWORD expected;  // 0: it opens
    } cases[] = {
        {"a reader that shares writing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
        {"a reader that shares only reading", GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {"a writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE other =
            CreateFileW(image_path.wstring().c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD result = other == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        EXPECT_EQ(result, c.expected);
    }
    disk.close();
}

}  // namespace

}  // namespace ostrel::engine::testing
