// The image file: opening it at its fixed size, and the asynchronous reads and
// writes of READ and WRITE.
#include <cstdint>

#include "engine/kept_error.h"
#include "engine/vdisk.h"
#include "scsi/cdb_fields.h"
#include "scsi/sense_codes.h"

namespace {

// Unbuffered and written through: the file system keeps no copy, and a write
// completes only when it is on the device.
constexpr DWORD image_access = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD image_share = FILE_SHARE_READ;  // others may only read it while we serve
constexpr DWORD image_flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING;

// Reserves the image without allocating it where the volume allows. Every
// failure is ignored: the image is then an ordinary, fully allocated file.
void mark_sparse(HANDLE image) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD returned = 0;
    if (!DeviceIoControl(image, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, &overlapped) &&
        GetLastError() == ERROR_IO_PENDING) {
        // Completion routines may run in this wait; it goes on until the
        // request itself has finished.
        while (!GetOverlappedResultEx(image, &overlapped, &returned, INFINITE, TRUE) &&
               GetLastError() == WAIT_IO_COMPLETION) {
        }
    }
    CloseHandle(event);
}

// Each bound is checked before the sum, so the sum cannot wrap. A transfer of
// 0 blocks at LBA 65536, just past the last block, is valid.
bool fits_on_disk(const block_range& range) {
    return range.lba <= vdisk::block_count && range.blocks <= vdisk::block_count &&
           range.lba + range.blocks <= vdisk::block_count;
}

}  // namespace

void vdisk::open(const std::wstring& path) {
    image.handle = CreateFileW(path.c_str(), image_access, image_share, nullptr, OPEN_ALWAYS, image_flags, nullptr);
    if (image.handle == INVALID_HANDLE_VALUE) throw win::windows_error(GetLastError());

    mark_sparse(image.handle);

    LARGE_INTEGER size{};
    size.QuadPart = image_size;
    if (!SetFilePointerEx(image.handle, size, nullptr, FILE_BEGIN) || !SetEndOfFile(image.handle))
        throw win::windows_error(GetLastError());
}

bool vdisk::transfer(vdisk_request& request, transfer_mode mode) {
    const block_range range = decode_block_range(request.cdb);
    if (!fits_on_disk(range)) throw refusal(sense::lba_out_of_range);
    if (mode == transfer_mode::verify) return false;

    // At most 65536 blocks of 4096 bytes: the size fits the 32-bit count.
    const std::uint64_t offset = range.lba * block_size;
    const auto size = static_cast<DWORD>(range.blocks * block_size);
    request.overlapped.Offset = static_cast<DWORD>(offset);
    request.overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // Operations with a completion routine leave hEvent to the caller: it is
    // the way back from the OVERLAPPED to its request.
    request.overlapped.hEvent = &request;

    BOOL started;
    if (mode == transfer_mode::read) {
        request.data_in.resize(size);
        started = ReadFileEx(image.handle, request.data_in.data(), size, &request.overlapped, transfer_done);
    } else {
        if (request.data_out.size() < size) throw refusal(sense::invalid_field_in_cdb);
        // Surplus data-out bytes are not consumed.
        request.data_out.resize(size);
        started = WriteFileEx(image.handle, request.data_out.data(), size, &request.overlapped, transfer_done);
    }
    if (!started) {
        // The request was counted when it arrived and the driver waits for
        // it: finish it as a failed transfer, then end serving with the
        // reason it could not start.
        const DWORD error = GetLastError();
        request.sense = fixed_format_sense(sense::medium_error);
        try {
            request.on_complete(request);
        } catch (...) {
            // The refused start came first and is the error reported, unless
            // it would end serving normally: the request is still counted
            // then, and the drain would wait for it for ever.
            if (error == ERROR_DEVICE_NOT_CONNECTED) throw;
        }
        throw win::windows_error(error);
    }
    return true;
}

void WINAPI vdisk::transfer_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    vdisk_request& request = *static_cast<vdisk_request*>(overlapped->hEvent);
    // A transfer that moved fewer bytes than asked (a read past the end of a
    // file shrunk under us, a write cut short by a full volume) failed as
    // surely as one that reports an error: it must not end in GOOD.
    const std::uint64_t expected = decode_block_range(request.cdb).blocks * block_size;
    if (error != 0 || bytes != expected) request.sense = fixed_format_sense(sense::medium_error);
    try {
        request.on_complete(request);
    } catch (...) {
        kept_error::keep_current();
    }
}
