// A tmpfs of a few pages, mounted in a mount namespace of this process's own
// (in a user namespace too when not root), so that a test can fill a real
// file system under the image: writes then fail with ENOSPC as on a full
// disk. Nothing is seen outside the process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::soak::testing {

class small_file_system {
public:
    // Mounts `bytes` of tmpfs at `where` (created if missing). Returns why
    // it could not, or nullopt when mounted.
    std::optional<std::string> mount(const std::filesystem::path& where, std::size_t bytes);
    ~small_file_system();

private:
    std::filesystem::path mounted_;
};

}  // namespace ostrel::soak::testing
