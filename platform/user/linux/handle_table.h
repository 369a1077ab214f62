// Handles: opaque values that name layer objects.
//
// A handle is (generation << 32) | ((slot + 1) << 2): never 0, never one of
// the pseudo-handles, and a multiple of 4 as on Windows. A slot's generation
// changes whenever its object goes, so a stale or double-closed handle is
// recognised instead of reaching freed memory.
//
// Each object counts its references: one for the open handle, one for every
// call that is using it, one for every operation in flight. CloseHandle drops
// the handle's reference; the object is destroyed when the last one goes, so
// an operation started before the close completes normally, as on Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/user/win32.h"

namespace ostrel::user {

class waitable;

enum class object_kind { file, event, device, token };

class object {
public:
    explicit object(object_kind kind) : kind_(kind) {}
    virtual ~object() = default;
    object(const object&) = delete;
    object& operator=(const object&) = delete;

    object_kind kind() const { return kind_; }

    // DeviceIoControl on a handle of this object. The default answers as
    // Windows does for a handle that is no file or device.
    virtual BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
                                   LPOVERLAPPED overlapped);

    // What a wait on the handle itself waits for; null when the object
    // cannot be waited on.
    virtual waitable* as_waitable() { return nullptr; }

    // Runs in CloseHandle when the handle goes, before the object's last
    // reference does (a device ends its connection here, as a driver sees
    // IRP_MJ_CLEANUP at the last close). FALSE with a last error fails the
    // CloseHandle; the handle is released either way.
    virtual BOOL on_handle_closed() { return TRUE; }

private:
    object_kind kind_;
};

namespace handles {

struct slot;

// A counted reference to a live object; empty when the handle was stale.
class object_ref {
public:
    object_ref() = default;
    object_ref(slot* s, object* o) : slot_(s), object_(o) {}
    object_ref(object_ref&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), object_(std::exchange(other.object_, nullptr)) {}
    object_ref& operator=(object_ref&& other) noexcept {
        if (this != &other) {
            reset();
            slot_ = std::exchange(other.slot_, nullptr);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~object_ref() { reset(); }

    // Another reference to the same object.
    object_ref share() const;
    void reset() noexcept;

    object* get() const { return object_; }
    object* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // The object as kind T, or null when it is of another kind.
    template <class T>
    T* as() const {
        return object_ != nullptr && object_->kind() == T::object_type ? static_cast<T*>(object_) : nullptr;
    }

private:
    slot* slot_ = nullptr;
    object* object_ = nullptr;
};

// Gives the object a handle. Null (nothing published, the object destroyed)
// when the table is full.
HANDLE publish(std::unique_ptr<object> created);

// A reference to the object of a live handle; empty for any other value.
object_ref reference(HANDLE handle);

// Releases the handle's own reference. False when the handle was not live.
// `on_handle_closed`'s result is passed out through `closed_ok`.
bool close(HANDLE handle, BOOL& closed_ok);

// Number of live handles, for tests of the table itself.
std::size_t live_count();

}  // namespace handles

// The pseudo-handles of GetCurrentProcess and GetCurrentThread.
inline HANDLE current_process_handle() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}
inline HANDLE current_thread_handle() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

}  // namespace ostrel::user
