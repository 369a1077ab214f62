// The device handle of the ostrel adapter and the five service requests sent
// on it. Every request is one overlapped IOCTL_MINIPORT_PROCESS_SERVICE_IRP
// exchange with its own event, OVERLAPPED and record buffer, so exchanges
// can nest on one thread (a file completion routine completing a command
// inside the wait of a fetch) and run from two threads at once (a detach from
// the console control handler while the main thread waits in a fetch).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "scsi/byte_buffers.h"
#include "shell/win.h"

struct ostrel_driver : win::file_t {
    ostrel_driver() = default;
    // Closes the handle first, so that fetches left pending have ended
    // before their buffers go.
    ~ostrel_driver() override;

    void attach();
    void detach();

    // Asked after each completion routine that ran in a fetch's wait: true
    // when the fetch is to be abandoned.
    using abandon_check = bool (*)() noexcept;

    // Waits for the next command; cdb gets its first min(cdb_length, 32) bytes.
    // When `abandoned` says so, the fetch gives up its request (see
    // abandon_pending_fetch) and raises ERROR_OPERATION_ABORTED, in bounded
    // time whatever that meets.
    void fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, std::uint64_t& data_out_length,
               abandon_check abandoned = nullptr);

    // Overwrites buffer (already sized) with the command's data-out bytes.
    void read_data(std::uint64_t tag, data_buffer& buffer);

    void complete(std::uint64_t tag, std::uint8_t status, const data_buffer& data_out, const data_buffer& data_in,
                  const byte_vector& sense);

    // Sends one service request and waits alertably for its answer. Lowers
    // output_length to the bytes returned and returns that count.
    std::uint32_t exchange(const void* input, std::uint32_t input_length, void* output, std::uint32_t& output_length);

private:
    // What the system writes while a request is pending: its OVERLAPPED and
    // its event (and, in a fetch's room, its answer).
    struct exchange_room {
        OVERLAPPED overlapped{};
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool still_pending = false;  // abandoned, and the request could not be ended
        exchange_room() = default;
        exchange_room(const exchange_room&) = delete;
        exchange_room& operator=(const exchange_room&) = delete;
        virtual ~exchange_room() {
            if (event != nullptr) CloseHandle(event);
        }
    };

    std::uint32_t exchange_in(exchange_room& room, const void* input, std::uint32_t input_length, void* output,
                              std::uint32_t& output_length, abandon_check abandoned);

    // Cancels the pending fetch of `overlapped` and returns true once the
    // driver has completed it, so that its buffers can go. When neither the
    // cancel nor a detach of our own can end it, returns false at once: the
    // request stays pending until the handle closes.
    bool abandon_pending_fetch(OVERLAPPED& overlapped);
    // Sends a detach and waits for its answer; false when it could not be sent.
    bool send_own_detach() noexcept;
    void keep_until_closed(std::unique_ptr<exchange_room> room) noexcept;

    std::mutex abandoned_lock;
    std::vector<std::unique_ptr<exchange_room>> abandoned;  // rooms of fetches the closing ends
};
