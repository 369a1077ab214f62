// SetConsoleCtrlHandler: the console control events of Linux signals.
//
//   SIGINT  -> CTRL_C_EVENT       SIGQUIT -> CTRL_BREAK_EVENT
//   SIGTERM -> CTRL_CLOSE_EVENT   SIGHUP  -> CTRL_CLOSE_EVENT
//
// Once a handler is registered, the layer takes these signals. The
// registering thread blocks them, and so does every thread it creates
// afterwards (the console thread too), so no wait of theirs is interrupted;
// a signal that every thread blocks waits for the console thread on a
// signalfd. A thread created earlier that still takes one only runs the
// signal handler, which writes the signal number to a pipe (all it may do).
// The console thread reads both and calls the registered routines there,
// last registered first, until one returns TRUE.
// If none does, or the event is CTRL_CLOSE_EVENT (after which Windows ends
// the process whatever the routines return), the process ends at once by
// that signal, as Linux users expect of it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/user/win32.h"

namespace {

struct signal_row {
    int signal;
    DWORD event;
};

constexpr signal_row signal_table[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGTERM, CTRL_CLOSE_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
};

// Written by the signal handler: a plain int, set before any handler is installed.
int signal_pipe_write = -1;

void forward_signal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = write(signal_pipe_write, &number, 1);
    errno = saved;
}

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& row : signal_table) sigaddset(&set, row.signal);
    return set;
}

[[noreturn]] void end_by_signal(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the default action of all four ends the process
}

class console_control {
public:
    static console_control& instance() {
        static console_control* created = new console_control;  // lives until the process ends
        return *created;
    }

    void add(PHANDLER_ROUTINE routine) {
        std::lock_guard guard(lock_);
        routines_.push_back(routine);
    }

    bool remove(PHANDLER_ROUTINE routine) {
        std::lock_guard guard(lock_);
        auto found = std::find(routines_.rbegin(), routines_.rend(), routine);
        if (found == routines_.rend()) return false;
        routines_.erase(std::next(found).base());
        return true;
    }

    void ignore_ctrl_c(bool ignore) {
        std::lock_guard guard(lock_);
        ignoring_ctrl_c_ = ignore;
    }

    // Blocks the signals in the calling thread, and starts catching them.
    void start() {
        sigset_t signals = control_signals();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::call_once(started_, [this] { launch(); });
    }

private:
    void launch() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        fcntl(ends[1], F_SETFL, O_NONBLOCK);  // the signal handler must never block
        signal_pipe_write = ends[1];
        read_end_ = ends[0];
        sigset_t signals = control_signals();
        signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
        // Started with the signals blocked, which it inherits from here.
        std::thread([this] { serve(); }).detach();
        struct sigaction action {};
        action.sa_handler = &forward_signal;
        action.sa_flags = SA_RESTART;
        action.sa_mask = control_signals();
        for (const auto& row : signal_table) sigaction(row.signal, &action, nullptr);
    }

    void serve() {
        for (;;) {
            pollfd sources[] = {{signal_fd_, POLLIN, 0}, {read_end_, POLLIN, 0}};
            if (poll(sources, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if ((sources[0].revents & POLLIN) != 0) {
                signalfd_siginfo info;
                if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    dispatch(static_cast<int>(info.ssi_signo));
            }
            if ((sources[1].revents & POLLIN) != 0) {
                unsigned char number;
                if (read(read_end_, &number, 1) == 1) dispatch(number);
            }
        }
    }

    void dispatch(int signal) {
        DWORD event = CTRL_C_EVENT;
        for (const auto& row : signal_table)
            if (row.signal == signal) event = row.event;
        std::vector<PHANDLER_ROUTINE> routines;
        {
            std::lock_guard guard(lock_);
            if (event == CTRL_C_EVENT && ignoring_ctrl_c_) return;
            routines = routines_;
        }
        bool handled = false;
        for (auto routine = routines.rbegin(); routine != routines.rend() && !handled; ++routine)
            handled = (*routine)(event) != FALSE;
        if (!handled || event == CTRL_CLOSE_EVENT) end_by_signal(signal);
    }

    std::mutex lock_;
    std::vector<PHANDLER_ROUTINE> routines_;
    bool ignoring_ctrl_c_ = false;
    std::once_flag started_;
    int read_end_ = -1;
    int signal_fd_ = -1;
};

}  // namespace

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    console_control& control = console_control::instance();
    if (HandlerRoutine == nullptr) {
        control.ignore_ctrl_c(Add != FALSE);
    } else if (Add) {
        control.add(HandlerRoutine);
    } else if (!control.remove(HandlerRoutine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    control.start();
    return TRUE;
}
