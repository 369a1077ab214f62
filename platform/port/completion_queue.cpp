// Where completed request blocks wait for their callers. Storport queues a
// completion and tells the class driver later, in a DPC; here a completion
// waits until the driver's call that made it has returned to the port (the
// IRQL dropping), or, made on a thread of the driver's own, leaves its
// callback to the host's completion thread. Either way no callback runs
// with a lock of the driver held.
#include "platform/port/port_state.h"

namespace ostrel::port {
namespace {

struct thread_completions {
    unsigned depth = 0;     // port calls into the driver on this thread
    bool running = false;   // the outermost one is running what they queued
    std::vector<queued_completion> queued;
};

thread_local thread_completions this_thread;

void run_completion(queued_completion& completion) {
    request_state& request = *completion.request;
    auto& state = *request.completion;
    if (!completion.caller_woken) {
        collect_result(request);
        state.done.bump();
    }
    if (state.callback) state.callback(state.result);
    // The port's own counter, as the adapter may go once this reaches zero.
    port_host::state& host = completion.adapter->host;
    completion.request.reset();
    if (completion.adapter->completions_queued.fetch_sub(1, std::memory_order_acq_rel) == 1)
        host.completions_run.bump();
}

}  // namespace

port_call_scope::port_call_scope() noexcept {
    ++this_thread.depth;
}

port_call_scope::~port_call_scope() {
    auto& mine = this_thread;
    if (--mine.depth != 0 || mine.running) return;
    mine.running = true;
    // By index: a callback that calls into the port adds to the list.
    for (size_t i = 0; i < mine.queued.size(); ++i) {
        queued_completion completion = std::move(mine.queued[i]);
        run_completion(completion);
    }
    mine.queued.clear();  // keeps its capacity: the next call queues without allocating
    mine.running = false;
}

void queue_completion(queued_completion completion) {
    auto& mine = this_thread;
    if (mine.depth != 0 || mine.running) {
        completion.adapter->completions_queued.fetch_add(1, std::memory_order_relaxed);
        mine.queued.push_back(std::move(completion));
        return;
    }
    request_state& request = *completion.request;
    collect_result(request);
    auto& state = *request.completion;
    auto& host = completion.adapter->host;
    if (!state.callback || host.options.callbacks_on_driver_threads) {
        state.done.bump();
        if (state.callback) state.callback(state.result);
        return;
    }
    completion.caller_woken = true;
    completion.adapter->completions_queued.fetch_add(1, std::memory_order_relaxed);
    state.done.bump();  // after the count: a waiter that removes the adapter next waits for the callback
    host.completer.post(std::move(completion));
}

void adapter_state::wait_for_completions() {
    for (;;) {
        uint32_t seen = host.completions_run.value();
        if (completions_queued.load(std::memory_order_acquire) == 0) return;
        host.completions_run.wait_past(seen);
    }
}

void completion_thread::post(queued_completion completion) {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queue_.push_back(std::move(completion));
    }
    wake_.bump();
}

void completion_thread::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    wake_.bump();
    thread_.join();
    std::lock_guard lock(mutex_);
    thread_ = std::thread();
    stopping_ = false;
}

void completion_thread::run() {
    std::vector<queued_completion> batch;
    for (;;) {
        uint32_t seen = wake_.value();
        {
            std::lock_guard lock(mutex_);
            batch.swap(queue_);
            if (batch.empty() && stopping_) return;
        }
        if (batch.empty()) {
            wake_.wait_past(seen);
            continue;
        }
        for (auto& completion : batch) run_completion(completion);
        batch.clear();
    }
}

}  // namespace ostrel::port
