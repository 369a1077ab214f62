// target_client: one attached handle, and the SCSI target it owns. Its three
// lists are where the commands of the target meet the serving program's
// fetch requests. 240 bytes from pool.
#pragma once

#include "driver/pending_request.h"
#include "driver/service_buffers.h"
#include "driver/worker_thread.h"

namespace ostrel {

class miniport_adapter;

class client_base {
public:
    virtual ~client_base() = default;
    // Constructs a pending_request for `view` in `space` and returns it.
    virtual pending_base* make_pending(srb_view* view, PVOID space) = 0;
    virtual NTSTATUS start() = 0;
    // Fails every command and fetch the client holds, refuses new ones, and
    // returns when no command routed to the client is left incomplete.
    virtual VOID shutdown() = 0;

    // Client records are the driver's only pool objects besides thread
    // start blocks; deleting one frees its memory with the driver's tag.
    static void* operator new(size_t bytes) noexcept { return pool_allocate(bytes); }
    static void operator delete(void* block) noexcept { pool_free(block); }

    LONG64 target_id;   // index in the adapter's clients table; -1 until registered
    KEVENT idle_event;  // signalled exactly when outstanding is 0
    worker_thread worker;
    ULONG outstanding;  // commands routed here and not yet completed; under table_lock
    miniport_adapter* base_adapter;

protected:
    explicit client_base(miniport_adapter* adapter);
};

class target_client final : public client_base {
public:
    target_client(miniport_adapter* adapter, PFILE_OBJECT file_object);

    pending_base* make_pending(srb_view* view, PVOID space) override;
    NTSTATUS start() override;
    VOID shutdown() override;

    // The service requests of a client, with the adapter's table_mutex held.
    NTSTATUS fetch(PIRP irp, const service_buffers& buffers);
    NTSTATUS read_data(const service_buffers& buffers, ULONG& output_length);
    NTSTATUS complete(const service_buffers& buffers);

    // What a command's delivery needs, with client_mutex held.
    VOID lock_lists();
    VOID unlock_lists();
    BOOLEAN is_closing() const { return closing; }
    BOOLEAN has_waiting_fetch() const { return !IsListEmpty(&waiting_fetches); }
    VOID queue_command(pending_base* command);
    // Completes the oldest waiting fetch with `command`, which becomes issued.
    VOID issue_to_waiting_fetch(pending_base* command);

    PFILE_OBJECT owner() const { return owning_file; }

private:
    // Fails every command and fetch in the lists and marks the client closing.
    VOID close_lists();
    VOID issue(pending_base* command, PIRP fetch_irp);
    // Tags are only compared, never used as addresses.
    pending_base* find_issued(ULONG64 tag);
    pending_base* take_issued(ULONG64 tag);

    LIST_ENTRY queued_commands;
    LIST_ENTRY issued_commands;
    LIST_ENTRY waiting_fetches;  // IRPs, linked through Tail.Overlay.ListEntry
    KEVENT client_mutex;
    PFILE_OBJECT owning_file;
    miniport_adapter* host_adapter;
    BOOLEAN closing;
};

static_assert(sizeof(target_client) == 240);

// Holds a client's client_mutex (its lists) for the rest of the scope.
class client_lists_guard {
public:
    explicit client_lists_guard(target_client* client) : client_(client) { client_->lock_lists(); }
    ~client_lists_guard() { client_->unlock_lists(); }
    client_lists_guard(const client_lists_guard&) = delete;
    client_lists_guard& operator=(const client_lists_guard&) = delete;

private:
    target_client* client_;
};

}  // namespace ostrel
