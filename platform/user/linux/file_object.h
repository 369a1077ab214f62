// An open file: a descriptor with the access, share mode and flags it was
// opened with, and its file pointer. The share mode is recorded on a second
// open of the file that no transfer uses (see share_mode.h), so that it ends
// when the handle does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/user/linux/handle_table.h"

namespace ostrel::user {

class file_object final : public object {
public:
    static constexpr object_kind object_type = object_kind::file;

    // `share_record` is -1 when the open records no share mode.
    file_object(int descriptor, int share_record, bool can_read, bool can_write, bool overlapped, std::string name)
        : object(object_type),
          descriptor_(descriptor),
          share_record_(share_record),
          can_read_(can_read),
          can_write_(can_write),
          overlapped_(overlapped),
          name_(std::move(name)) {}
    ~file_object() override;

    int descriptor() const { return descriptor_; }
    bool can_read() const { return can_read_; }
    bool can_write() const { return can_write_; }
    bool overlapped() const { return overlapped_; }
    const std::string& name() const { return name_; }

    std::atomic<std::int64_t>& pointer() { return pointer_; }

    BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
                           LPOVERLAPPED overlapped) override;

private:
    int descriptor_;
    int share_record_;
    bool can_read_;
    bool can_write_;
    bool overlapped_;  // FILE_FLAG_OVERLAPPED
    std::string name_;
    std::atomic<std::int64_t> pointer_{0};
};

// Fills an OVERLAPPED for a request that completed at once, and sets its
// event, as Windows does for an overlapped request that finishes
// synchronously.
void complete_overlapped_now(LPOVERLAPPED overlapped, std::uint32_t status, DWORD bytes);

}  // namespace ostrel::user
