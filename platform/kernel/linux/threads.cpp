// System threads, the thread objects that represent them, kernel handles and
// object references. A system thread runs on a std::thread at PASSIVE_LEVEL;
// its thread object is signalled when its routine has returned (or it called
// PsTerminateSystemThread) and the layer has checked that it left no spin
// lock held and its IRQL at PASSIVE_LEVEL.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kernel/linux/kernel_internal.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

struct _OBJECT_TYPE {
    const char* name;
};

namespace {
_OBJECT_TYPE thread_type{"Thread"};
POBJECT_TYPE thread_type_pointer = &thread_type;
}  // namespace

extern "C" {
POBJECT_TYPE* PsThreadType = &thread_type_pointer;
}

namespace ostrel::kernel::detail {

// The header comes first: the driver waits on the object's address.
struct kernel_thread {
    DISPATCHER_HEADER header{};
    std::atomic<long> references{1};
    std::atomic<KPRIORITY> priority{8};
    bool system_thread = false;
    std::atomic<bool> finished{false};
};

}  // namespace ostrel::kernel::detail

namespace {

using ostrel::kernel::detail::kernel_thread;

// Thrown by PsTerminateSystemThread and caught at the base of the thread.
struct thread_exit {
    NTSTATUS status;
};

constexpr ULONG_PTR kernel_handle_bit = 0xFFFFFFFF80000000ULL;

struct handle_entry {
    kernel_thread* object;
    bool kernel_handle;
};

struct object_registry {
    std::mutex mutex;
    std::unordered_set<kernel_thread*> live;
    std::unordered_map<HANDLE, handle_entry> handles;
    ULONG_PTR next_handle = 4;
    struct host_thread {
        std::thread thread;
        kernel_thread* object;  // referenced until reaped
    };
    std::vector<host_thread> system_threads;
    std::atomic<unsigned> running{0};
};

object_registry& registry() {
    // Never destroyed: its threads may outlive static destructors. Threads
    // that have ended are joined at exit, so none is left behind unjoined.
    static auto* instance = [] {
        std::atexit([] { ostrel::kernel::control::reap_system_threads(); });
        return new object_registry;
    }();
    return *instance;
}

kernel_thread* new_thread_object(bool system_thread) {
    auto* thread = new kernel_thread;
    thread->header.Type = ThreadObject;
    thread->header.Size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
    thread->system_thread = system_thread;
    auto& objects = registry();
    std::lock_guard lock(objects.mutex);
    objects.live.insert(thread);
    return thread;
}

LONG_PTR dereference(kernel_thread* thread) {
    long left = thread->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        {
            auto& objects = registry();
            std::lock_guard lock(objects.mutex);
            objects.live.erase(thread);
        }
        delete thread;
    }
    return left;
}

kernel_thread* find_object(PVOID object, const char* routine, const void* caller) {
    auto* thread = static_cast<kernel_thread*>(object);
    auto& objects = registry();
    std::lock_guard lock(objects.mutex);
    if (!objects.live.count(thread))
        violation(ostrel::kernel::control::reference_by_pointer, reinterpret_cast<ULONG_PTR>(object),
                  "referencing or dereferencing something that is not a live kernel object", routine, caller);
    return thread;
}

// The thread object of a thread that the layer did not create, made on first
// use and released when the thread ends.
struct foreign_thread_holder {
    kernel_thread* object = nullptr;
    ~foreign_thread_holder() {
        if (object) dereference(object);
    }
};

void run_system_thread(kernel_thread* self_object, PKSTART_ROUTINE routine, PVOID context) {
    auto& self = current_thread();
    self.thread_object = self_object;
    self.irql = PASSIVE_LEVEL;
    try {
        routine(context);
    } catch (const thread_exit&) {
    }
    ostrel::kernel::control::check_routine_return("a system thread", PASSIVE_LEVEL, 0);
    // Uncounted before the object is signalled: whoever joined it may check
    // at once that no system thread is left.
    registry().running.fetch_sub(1, std::memory_order_acq_rel);
    ostrel::kernel::detail::signal_thread_ended(self_object);
    self.thread_object = nullptr;
}

}  // namespace

namespace ostrel::kernel::detail {

void signal_thread_ended(kernel_thread* thread) {
    thread->finished.store(true, std::memory_order_release);
    std::atomic_ref<LONG>(const_cast<LONG&>(thread->header.SignalState)).store(1, std::memory_order_seq_cst);
    wake_waiters(&thread->header, true);
}

}  // namespace ostrel::kernel::detail

extern "C" NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES ObjectAttributes, HANDLE,
                                               PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    auto& self = current_thread();
    if (self.irql != PASSIVE_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "creating a system thread above PASSIVE_LEVEL",
                  "PsCreateSystemThread", KERNEL_CALLER());
    ostrel::kernel::control::reap_system_threads();
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    if (ostrel::kernel::detail::consume_fault(ostrel::kernel::detail::fault_point::thread_creation, 0, &failure)) return failure;

    bool kernel_handle = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    kernel_thread* thread = new_thread_object(true);
    thread->references.store(3, std::memory_order_relaxed);  // the handle, the running thread, the reaper
    auto& objects = registry();
    HANDLE handle;
    {
        std::lock_guard lock(objects.mutex);
        handle = reinterpret_cast<HANDLE>((kernel_handle ? kernel_handle_bit : 0) | objects.next_handle);
        objects.next_handle += 4;
        objects.handles[handle] = {thread, kernel_handle};
    }
    objects.running.fetch_add(1, std::memory_order_acq_rel);
    std::thread host_thread([thread, StartRoutine, StartContext] {
        run_system_thread(thread, StartRoutine, StartContext);
        dereference(thread);
    });
    {
        std::lock_guard lock(objects.mutex);
        objects.system_threads.push_back({std::move(host_thread), thread});
    }
    *ThreadHandle = handle;
    if (ClientId) *ClientId = {nullptr, handle};
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    auto& self = current_thread();
    if (!self.thread_object || !self.thread_object->system_thread)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, 0,
                  "PsTerminateSystemThread called by a thread that is not a system thread", "PsTerminateSystemThread",
                  KERNEL_CALLER());
    // Unwinds to the base of the thread; driver frames run no destructors,
    // as on Windows.
    throw thread_exit{ExitStatus};
}

extern "C" PKTHREAD NTAPI KeGetCurrentThread(VOID) {
    auto& self = current_thread();
    if (!self.thread_object) {
        thread_local foreign_thread_holder holder;
        holder.object = new_thread_object(false);
        self.thread_object = holder.object;
    }
    return reinterpret_cast<PKTHREAD>(self.thread_object);
}

extern "C" KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    auto* thread = find_object(Thread, "KeSetPriorityThread", KERNEL_CALLER());
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, Priority,
                  "KeSetPriorityThread with a priority outside 1..31", "KeSetPriorityThread", KERNEL_CALLER());
    return thread->priority.exchange(Priority, std::memory_order_relaxed);
}

extern "C" KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    return find_object(Thread, "KeQueryPriorityThread", KERNEL_CALLER())->priority.load(std::memory_order_relaxed);
}

extern "C" NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType,
                                                    KPROCESSOR_MODE, PVOID* Object,
                                                    POBJECT_HANDLE_INFORMATION HandleInformation) {
    auto& objects = registry();
    std::lock_guard lock(objects.mutex);
    auto found = objects.handles.find(Handle);
    if (found == objects.handles.end()) return STATUS_INVALID_HANDLE;
    if (ObjectType && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    found->second.object->references.fetch_add(1, std::memory_order_relaxed);
    *Object = found->second.object;
    if (HandleInformation)
        *HandleInformation = {found->second.kernel_handle ? (ULONG)OBJ_KERNEL_HANDLE : 0u, THREAD_ALL_ACCESS};
    return STATUS_SUCCESS;
}

extern "C" LONG_PTR NTAPI ObfReferenceObject(PVOID Object) {
    return find_object(Object, "ObfReferenceObject", KERNEL_CALLER())->references.fetch_add(1) + 1;
}

extern "C" LONG_PTR NTAPI ObfDereferenceObject(PVOID Object) {
    return dereference(find_object(Object, "ObfDereferenceObject", KERNEL_CALLER()));
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    auto& objects = registry();
    kernel_thread* object;
    {
        std::lock_guard lock(objects.mutex);
        auto found = objects.handles.find(Handle);
        if (found == objects.handles.end()) {
            objects.mutex.unlock();
            violation(ostrel::kernel::control::invalid_kernel_handle, reinterpret_cast<ULONG_PTR>(Handle),
                      "closing a handle that is not open", "ZwClose", KERNEL_CALLER());
        }
        object = found->second.object;
        objects.handles.erase(found);
    }
    dereference(object);
    return STATUS_SUCCESS;
}

namespace ostrel::kernel::control {

bool is_system_thread() {
    auto* object = current_thread().thread_object;
    return object && object->system_thread;
}

KPRIORITY thread_priority(PKTHREAD thread) {
    return KeQueryPriorityThread(thread);
}

unsigned system_threads_running() {
    return registry().running.load(std::memory_order_acquire);
}

void reap_system_threads() {
    auto& objects = registry();
    std::vector<object_registry::host_thread> ended;
    {
        std::lock_guard lock(objects.mutex);
        auto& all = objects.system_threads;
        for (size_t i = 0; i < all.size();) {
            if (all[i].object->finished.load(std::memory_order_acquire)) {
                ended.push_back(std::move(all[i]));
                all[i] = std::move(all.back());
                all.pop_back();
            } else {
                ++i;
            }
        }
    }
    for (auto& entry : ended) {
        if (entry.thread.get_id() == std::this_thread::get_id()) {
            entry.thread.detach();  // a thread cannot join itself; it is about to end anyway
        } else {
            entry.thread.join();
        }
        dereference(entry.object);
    }
}

}  // namespace ostrel::kernel::control
