// The device requests kelvad's serving loop makes, as the Win32 calls make
// them (CreateFileW, overlapped DeviceIoControl, GetOverlappedResultEx), for
// the tests that play the serving program.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/win32.h"
#include "protocol/ostrel_protocol.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"

namespace ostrel::e2e::testing {

namespace proto = ostrel_protocol;

// A record's bytes as they go to the driver. (tests/driver has the same for
// the kernel side; its header cannot sit beside the Win32 declarations.)
template <class Record>
std::vector<std::uint8_t> record_bytes(const Record& record) {
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

inline constexpr DWORD fetch_output = sizeof(proto::fetched_command) + proto::program_max_cdb;

inline std::vector<std::uint8_t> client_record(proto::service_op operation) {
    proto::client_request record{};
    record.operation = operation;
    return record_bytes(record);
}

inline std::vector<std::uint8_t> fetch_record() {
    proto::fetch_request record{};
    record.operation = proto::fetch;
    record.max_cdb = proto::program_max_cdb;
    return record_bytes(record);
}

inline std::vector<std::uint8_t> data_record(std::uint64_t tag) {
    proto::data_request record{};
    record.operation = proto::read_data;
    record.tag = tag;
    return record_bytes(record);
}

inline std::vector<std::uint8_t> good_completion(std::uint64_t tag) {
    proto::completion_record record{};
    record.operation = proto::complete;
    record.tag = tag;
    return record_bytes(record);
}

// One overlapped exchange, as ostrel_driver::exchange makes it, but started
// and finished in two steps.
class exchange {
public:
    exchange(std::vector<std::uint8_t> input, DWORD output_length)
        : input_(std::move(input)), output_(output_length) {
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~exchange() { CloseHandle(overlapped_.hEvent); }
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;

    // The error of DeviceIoControl: ERROR_IO_PENDING when it went out.
    DWORD start(HANDLE device) {
        DWORD returned = 0;
        BOOL done = DeviceIoControl(device, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, input_.data(),
                                    static_cast<DWORD>(input_.size()), output_.empty() ? nullptr : output_.data(),
                                    static_cast<DWORD>(output_.size()), &returned, &overlapped_);
        return done ? ERROR_SUCCESS : GetLastError();
    }
    bool completed() const { return HasOverlappedIoCompleted(&overlapped_); }

    // Waits alertably up to `milliseconds`; whether it completed by then.
    bool completes_within(HANDLE device, DWORD milliseconds) {
        DWORD returned = 0;
        BOOL ok;
        do {
            ok = GetOverlappedResultEx(device, &overlapped_, &returned, milliseconds, TRUE);
        } while (!ok && GetLastError() == WAIT_IO_COMPLETION);
        return ok || GetLastError() != WAIT_TIMEOUT;
    }

    // Waits alertably; the error it completed with (WAIT_TIMEOUT when it
    // never did).
    DWORD finish(HANDLE device) {
        const auto limit = static_cast<DWORD>(std::chrono::milliseconds(hang_limit).count());
        DWORD returned = 0;
        BOOL ok;
        do {
            ok = GetOverlappedResultEx(device, &overlapped_, &returned, limit, TRUE);
        } while (!ok && GetLastError() == WAIT_IO_COMPLETION);
        bytes_ = returned;
        return ok ? ERROR_SUCCESS : GetLastError();
    }
    DWORD run(HANDLE device) {
        DWORD started = start(device);
        return started == ERROR_IO_PENDING ? finish(device) : started;
    }

    OVERLAPPED& overlapped() { return overlapped_; }
    DWORD bytes() const { return bytes_; }
    const std::vector<std::uint8_t>& output() const { return output_; }
    proto::fetched_command fetched() const {
        proto::fetched_command header{};
        std::memcpy(&header, output_.data(), sizeof header);
        return header;
    }
    std::vector<std::uint8_t> fetched_cdb() const {
        const auto length = std::min<std::size_t>(fetched().cdb_length, proto::program_max_cdb);
        return {output_.begin() + sizeof(proto::fetched_command),
                output_.begin() + static_cast<std::ptrdiff_t>(sizeof(proto::fetched_command) + length)};
    }

private:
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    OVERLAPPED overlapped_{};
    DWORD bytes_ = 0;
};

class device_handle {
public:
    explicit device_handle(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        std::wstring wide(path.begin(), path.end());
        handle_ = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        error_ = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    ~device_handle() { close(); }
    device_handle(const device_handle&) = delete;
    device_handle& operator=(const device_handle&) = delete;

    HANDLE get() const { return handle_; }
    DWORD open_error() const { return error_; }
    BOOL close() {
        if (handle_ == INVALID_HANDLE_VALUE) return TRUE;
        BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }
    DWORD attach() { return exchange(client_record(proto::attach), 0).run(handle_); }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD error_ = ERROR_SUCCESS;
};

// A TEST UNIT READY whose control byte names it, so that the program side
// can tell the commands apart.
inline std::vector<std::uint8_t> numbered_command(std::uint8_t number) {
    auto bytes = cdb::test_unit_ready();
    bytes.back() = number;
    return bytes;
}

}  // namespace ostrel::e2e::testing
