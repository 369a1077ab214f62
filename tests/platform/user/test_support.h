// Small fixtures shared by the platform/user tests.
#pragma once

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/user/win32.h"
#include "platform/user/fault_injection.h"

namespace ostrel::platform::testing {

// A fresh directory for one test, removed with everything in it afterwards.
class temp_dir {
public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "platform_user.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }
    std::wstring wide(const std::string& name = "") const {
        std::string p = path(name);
        return std::wstring(p.begin(), p.end());  // test names are ASCII
    }

private:
    std::string path_;
};

// Closes a handle at the end of a scope.
class handle_guard {
public:
    explicit handle_guard(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~handle_guard() {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
    }
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;
    HANDLE get() const { return handle_; }
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE handle_;
};

// Every test starts and ends without armed injections.
struct no_faults {
    no_faults() { ostrel::user::fault::clear_all(); }
    ~no_faults() { ostrel::user::fault::clear_all(); }
};

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// True when the file system under `dir` accepts O_DIRECT.
inline bool supports_direct_io(const std::string& dir) {
    std::string probe = dir + "/.direct_probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    ::unlink(probe.c_str());
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// True when the file system under `dir` refuses a misaligned O_DIRECT read,
// as block devices do (tmpfs, for one, accepts it).
inline bool enforces_direct_io_alignment(const std::string& dir) {
    std::string probe = dir + "/.alignment_probe";
    write_file(probe, std::vector<unsigned char>(8192, 0));
    int fd = ::open(probe.c_str(), O_RDONLY | O_DIRECT);
    ::unlink(probe.c_str());
    if (fd < 0) return false;
    void* storage = std::aligned_alloc(4096, 8192);
    const bool refused = ::pread(fd, static_cast<char*>(storage) + 1, 4096, 0) < 0 && errno == EINVAL;
    std::free(storage);
    ::close(fd);
    return refused;
}

}  // namespace ostrel::platform::testing
