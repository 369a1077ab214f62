#include "platform/user/linux/event_object.h"

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/thread_context.h"

namespace ostrel::user {

bool event_object::take_locked() {
    if (!signalled_) return false;
    if (!manual_reset_) signalled_ = false;
    return true;
}

bool event_object::try_acquire() {
    std::lock_guard guard(lock_);
    return take_locked();
}

bool event_object::acquire_or_enqueue(wait_block& block) {
    std::lock_guard guard(lock_);
    if (take_locked()) return true;
    block.granted = false;
    block.next = nullptr;
    block.prev = last_;
    if (last_ != nullptr)
        last_->next = &block;
    else
        first_ = &block;
    last_ = &block;
    return false;
}

bool event_object::dequeue(wait_block& block) {
    std::lock_guard guard(lock_);
    if (block.granted) return true;  // the grant removed it already
    if (block.prev != nullptr)
        block.prev->next = block.next;
    else
        first_ = block.next;
    if (block.next != nullptr)
        block.next->prev = block.prev;
    else
        last_ = block.prev;
    return false;
}

void event_object::set() {
    std::lock_guard guard(lock_);
    // Waiters are granted under the lock and woken; each removes nothing
    // more when it dequeues. A manual-reset event stays set as well, so a
    // ResetEvent right after this SetEvent cannot take the release back.
    if (manual_reset_) {
        signalled_ = true;
        while (wait_block* block = first_) {
            first_ = block->next;
            block->granted = true;
            block->thread->wake();
        }
        last_ = nullptr;
        return;
    }
    if (wait_block* block = first_) {
        first_ = block->next;
        if (first_ != nullptr)
            first_->prev = nullptr;
        else
            last_ = nullptr;
        block->granted = true;
        block->thread->wake();
        return;
    }
    signalled_ = true;
}

void event_object::reset() {
    std::lock_guard guard(lock_);
    signalled_ = false;
}

bool set_event_of(HANDLE handle) {
    handles::object_ref ref = handles::reference(handle);
    auto* event = ref.as<event_object>();
    if (event == nullptr) return false;
    event->set();
    return true;
}

bool reset_event_of(HANDLE handle) {
    handles::object_ref ref = handles::reference(handle);
    auto* event = ref.as<event_object>();
    if (event == nullptr) return false;
    event->reset();
    return true;
}

}  // namespace ostrel::user

using namespace ostrel::user;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (auto error = injected_fault(ostrel::user::fault::call::CreateEventW)) {
        SetLastError(*error);
        return nullptr;
    }
    if (lpName != nullptr) {  // named events are not part of the layer
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = handles::publish(std::make_unique<event_object>(bManualReset != FALSE, bInitialState != FALSE));
    if (handle == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    if (!set_event_of(hEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    if (!reset_event_of(hEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
