// The virtual disk engine: serves one emulated disk of 65536 blocks of 4096
// bytes, kept in a raw image file, to one scsi_adapter.
//
// The engine has no thread of its own. run() turns the calling thread into a
// single-threaded event loop whose only waits are alertable: inside the
// adapter's fetch and complete, and in the drain's sleeps. The completion
// routines of the image file's overlapped reads and writes run inside those
// waits, on the same thread.
//
// Members by concern: the SCSI command set (execute, inquiry, mode pages) is
// defined in scsi/; the image store (open, transfer, transfer_done) and the
// serving loop (run, close, the completion handler) in engine/.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "channel/scsi_adapter.h"
#include "scsi/vdisk_request.h"
#include "shell/win.h"

enum class transfer_mode { read = 0, write = 1, verify = 2 };

class vdisk {
public:
    static constexpr std::uint32_t block_size = 4096;
    static constexpr std::uint64_t block_count = 65536;
    static constexpr std::uint64_t image_size = block_size * block_count;  // 256 MiB

    explicit vdisk(scsi_adapter& adapter);
    vdisk(const vdisk&) = delete;
    vdisk& operator=(const vdisk&) = delete;

    // Creates or opens the image file and gives it its fixed size.
    void open(const std::wstring& path);

    // Serves until the adapter reports ERROR_DEVICE_NOT_CONNECTED. Any other
    // error ends serving and leaves here, including one raised while a
    // request was completed inside a completion routine.
    void run();

    // Waits until no request is outstanding, printing "[n]" every 10 ms, then
    // closes the image. Errors of completions that run in its sleeps leave
    // here.
    void close();

    // Runs one fetched request; completes it now, or starts its file I/O.
    void execute(vdisk_request& request);

    // Requests received by execute whose on_complete has not yet finished.
    std::uint64_t outstanding() const noexcept { return pending.load(); }

private:
    // The on_complete of every request: hands it back, frees it, uncounts it.
    struct completion_handler {
        vdisk* engine;
        void operator()(const vdisk_request& request) const;
    };

    // The command's handler by operation code; true when it started file I/O
    // that completes the request later.
    bool dispatch(vdisk_request& request);
    void inquiry(const byte_vector& cdb, data_buffer& data_in);
    void mode_sense(const byte_vector& cdb, data_buffer& data_in);
    void mode_select(const byte_vector& cdb, const data_buffer& data_out);
    bool transfer(vdisk_request& request, transfer_mode mode);
    static void WINAPI transfer_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);

    scsi_adapter& adapter;
    std::array<std::uint8_t, 20> caching_page;
    std::array<std::uint8_t, 12> iec_page;
    win::file_t image;
    std::atomic<std::uint64_t> pending{0};
};
