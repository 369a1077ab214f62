#include "channel/ostrel_adapter.h"

#include "protocol/ostrel_protocol.h"

namespace proto = ostrel_protocol;

void ostrel_adapter::fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, data_buffer& data_out) {
    std::uint64_t data_out_length = 0;
    driver.fetch(tag, timeout, cdb, data_out_length, take_abandon);
    if (data_out_length != 0) {
        data_out.resize(data_out_length);
        driver.read_data(tag, data_out);
    }
}

void ostrel_adapter::complete(std::uint64_t tag, const data_buffer& data_out, const data_buffer& data_in,
                              const byte_vector& sense) {
    if (sense.empty()) {
        driver.complete(tag, proto::scsi_good, data_out, data_in, sense);
    } else {
        // A failed command transfers no data in either direction.
        driver.complete(tag, proto::scsi_check_condition, data_buffer{}, data_buffer{}, sense);
    }
}

void ostrel_adapter::open(const std::wstring& path) {
    driver.handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (driver.handle == INVALID_HANDLE_VALUE) throw win::windows_error(GetLastError());
}

void ostrel_adapter::attach() {
    driver.attach();
}

void ostrel_adapter::detach() {
    try {
        driver.detach();
    } catch (const win::windows_error& error) {
        if (error.code().value() != ERROR_DEVICE_NOT_CONNECTED) throw;
    }
}

void ostrel_adapter::close() {
    driver.close();
}
