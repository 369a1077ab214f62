// The serving loop, the completion handler and the drain.
#include "engine/vdisk.h"

#include <memory>
#include <string>

#include "engine/kept_error.h"
#include "scsi/mode_pages.h"
#include "shell/console.h"

namespace {

bool is_device_not_connected(const win::windows_error& error) {
    return static_cast<DWORD>(error.code().value()) == ERROR_DEVICE_NOT_CONNECTED;
}

// While requests are outstanding, how often the drain shows their number.
constexpr DWORD drain_interval_ms = 10;

}  // namespace

vdisk::vdisk(scsi_adapter& adapter)
    : adapter(adapter), caching_page(initial_caching_page()), iec_page(initial_iec_page()) {}

void vdisk::run() {
    // Every disk request of the system passes through this thread: it must not
    // wait behind ordinary threads.
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) throw win::windows_error(GetLastError());

    try {
        for (;;) {
            auto request = std::make_unique<vdisk_request>();
            request->on_complete = completion_handler{this};
            kept_error::around_wait(
                [&] { adapter.fetch(request->tag, request->timeout, request->cdb, request->data_out); });
            // From here the request owns itself; its completion handler frees it.
            execute(*request.release());
        }
    } catch (const win::windows_error& error) {
        // The driver has let us go: the normal end of serving.
        if (!is_device_not_connected(error)) throw;
    }
}

void vdisk::completion_handler::operator()(const vdisk_request& request) const {
    try {
        engine->adapter.complete(request.tag, request.data_out, request.data_in, request.sense);
    } catch (const win::windows_error& error) {
        // After a detach nothing can be delivered; the request is still freed.
        // Any other failure leaves the request unfreed and counted, and an
        // error kept inside this complete's wait came first.
        if (!is_device_not_connected(error)) {
            kept_error::rethrow();
            throw;
        }
    } catch (...) {
        kept_error::rethrow();
        throw;
    }
    // This handler lives inside the request: take what it needs first.
    vdisk* const owner = engine;
    delete &request;
    owner->pending.fetch_sub(1);
    // The request is handed back; now an error kept by a routine that ran
    // inside the complete's wait ends serving.
    kept_error::rethrow();
}

void vdisk::close() {
    // An error kept by a routine that ran in a wait outside the engine (the
    // detach) ends the program before the drain.
    kept_error::rethrow();
    for (std::uint64_t outstanding; (outstanding = pending.load()) != 0;) {
        std::wostream& out = console::out();
        console::write_narrow(out, "[");
        console::write_narrow(out, std::to_string(outstanding));
        console::write_narrow(out, "]");
        kept_error::around_wait([] { SleepEx(drain_interval_ms, TRUE); });
    }
    image.close();
}
