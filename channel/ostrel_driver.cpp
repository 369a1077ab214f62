#include "channel/ostrel_driver.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "protocol/ostrel_protocol.h"

namespace proto = ostrel_protocol;

namespace {

// How long the closing of the handle may leave an abandoned fetch
// unanswered before its room is given up to the system for good.
constexpr DWORD closed_request_wait_ms = 5000;

// Owns the event of one exchange.
struct exchange_event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    exchange_event() = default;
    exchange_event(const exchange_event&) = delete;
    exchange_event& operator=(const exchange_event&) = delete;
    ~exchange_event() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

proto::client_request client_request(proto::service_op operation) {
    proto::client_request record{};
    record.operation = operation;
    return record;
}

}  // namespace

std::uint32_t ostrel_driver::exchange(const void* input, std::uint32_t input_length, void* output,
                                      std::uint32_t& output_length) {
    exchange_room room;
    return exchange_in(room, input, input_length, output, output_length, nullptr);
}

std::uint32_t ostrel_driver::exchange_in(exchange_room& room, const void* input, std::uint32_t input_length,
                                         void* output, std::uint32_t& output_length, abandon_check abandoned) {
    if (handle == INVALID_HANDLE_VALUE) throw win::windows_error(ERROR_HANDLES_CLOSED);

    std::uint32_t error = ERROR_SUCCESS;
    DWORD returned = 0;
    if (room.event == nullptr) throw win::windows_error(ERROR_NO_SYSTEM_RESOURCES);

    OVERLAPPED& overlapped = room.overlapped;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = room.event;
    BOOL ok = DeviceIoControl(handle, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, const_cast<void*>(input), input_length,
                              output, output_length, &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        // A file completion routine may run inside this wait; then it
        // returns WAIT_IO_COMPLETION and the exchange goes on waiting.
        do {
            ok = GetOverlappedResultEx(handle, &overlapped, &returned, INFINITE, TRUE);
            if (!ok && GetLastError() == WAIT_IO_COMPLETION && abandoned && abandoned()) {
                if (!abandon_pending_fetch(overlapped)) room.still_pending = true;
                throw win::windows_error(ERROR_OPERATION_ABORTED);
            }
        } while (!ok && GetLastError() == WAIT_IO_COMPLETION);
    }
    error = ok ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_SUCCESS) throw win::windows_error(error);
    output_length = std::min<std::uint32_t>(output_length, returned);
    return returned;
}

bool ostrel_driver::abandon_pending_fetch(OVERLAPPED& overlapped) {
    DWORD returned = 0;
    // A driver that cancels its requests completes the fetch now.
    if (CancelIoEx(handle, &overlapped) && !GetOverlappedResultEx(handle, &overlapped, &returned, 0, FALSE) &&
        GetLastError() == ERROR_IO_INCOMPLETE) {
        // The ostrel driver sets no cancel routine: a waiting fetch ends only
        // with a command or with its client. The program is ending anyway,
        // so end the client now; its fetches then fail with
        // ERROR_DEVICE_NOT_CONNECTED.
        if (!send_own_detach()) return false;
    }
    // Not alertable: no further routine runs before the error leaves.
    GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    return true;
}

bool ostrel_driver::send_own_detach() noexcept {
    auto record = client_request(proto::detach);
    exchange_event event;
    if (event.handle == nullptr) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.handle;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, &record, sizeof record, nullptr, 0, &returned,
                         &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    // The driver answers a detach at once, and it has ended the client's
    // fetches by then, whatever its answer (a client already gone included).
    GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    return true;
}

void ostrel_driver::keep_until_closed(std::unique_ptr<exchange_room> room) noexcept {
    try {
        std::lock_guard guard(abandoned_lock);
        abandoned.push_back(std::move(room));
    } catch (...) {
        // Without room to note it, the request's memory is left to it for good.
        (void)room.release();
    }
}

ostrel_driver::~ostrel_driver() {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);  // nothing to be done about a failure here
        handle = INVALID_HANDLE_VALUE;
    }
    // Closing the handle ended the client, and with it the fetches left
    // pending. A room whose request has still not been answered is left to
    // the system rather than freed under it.
    for (auto& room : abandoned)
        if (WaitForSingleObject(room->event, closed_request_wait_ms) != WAIT_OBJECT_0) (void)room.release();
}

void ostrel_driver::attach() {
    auto record = client_request(proto::attach);
    std::uint32_t no_output = 0;
    exchange(&record, sizeof record, nullptr, no_output);
}

void ostrel_driver::detach() {
    auto record = client_request(proto::detach);
    std::uint32_t no_output = 0;
    exchange(&record, sizeof record, nullptr, no_output);
}

void ostrel_driver::fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, std::uint64_t& data_out_length,
                          abandon_check abandoned) {
    proto::fetch_request request{};
    request.operation = proto::fetch;
    request.max_cdb = proto::program_max_cdb;

    struct fetch_room : exchange_room {
        struct {
            proto::fetched_command header;
            std::uint8_t cdb[proto::program_max_cdb];
        } answer{};
    };
    // On the heap: a fetch abandoned while its request cannot be ended keeps
    // its OVERLAPPED, event and answer until the handle closes.
    auto room = std::make_unique<fetch_room>();
    std::uint32_t answer_length = sizeof room->answer;
    try {
        exchange_in(*room, &request, sizeof request, &room->answer, answer_length, abandoned);
    } catch (...) {
        if (room->still_pending) keep_until_closed(std::move(room));
        throw;
    }
    const auto& answer = room->answer;

    tag = answer.header.tag;
    timeout = answer.header.timeout;
    data_out_length = answer.header.data_out_length;
    const auto cdb_size = std::min<std::uint64_t>(answer.header.cdb_length, proto::program_max_cdb);
    cdb.assign(answer.cdb, answer.cdb + cdb_size);
}

void ostrel_driver::read_data(std::uint64_t tag, data_buffer& buffer) {
    proto::data_request request{};
    request.operation = proto::read_data;
    request.tag = tag;
    auto length = static_cast<std::uint32_t>(buffer.size());
    exchange(&request, sizeof request, buffer.data(), length);
}

void ostrel_driver::complete(std::uint64_t tag, std::uint8_t status, const data_buffer& data_out,
                             const data_buffer& data_in, const byte_vector& sense) {
    constexpr std::size_t header_size = sizeof(proto::completion_record);
    const std::size_t record_size = header_size + data_in.size() + sense.size();
    // Every byte is written below, the header's reserved ones as zero: the
    // data part is not zeroed first only to be overwritten.
    const auto record = std::make_unique_for_overwrite<std::uint8_t[]>(record_size);

    proto::completion_record header{};
    header.operation = proto::complete;
    header.tag = tag;
    header.scsi_status = status;
    header.data_out_length = data_out.size();
    header.data_in_length = data_in.size();
    header.sense_length = sense.size();
    std::memcpy(record.get(), &header, header_size);
    std::copy(data_in.begin(), data_in.end(), record.get() + header_size);
    std::copy(sense.begin(), sense.end(), record.get() + header_size + data_in.size());

    std::uint32_t no_output = 0;
    exchange(record.get(), static_cast<std::uint32_t>(record_size), nullptr, no_output);
}
