#include "platform/user/linux/console_stream.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <new>
#include <streambuf>

namespace ostrel::user {
namespace {

// A console write on Windows fails with an error when nobody reads the
// output; on Linux a write into a pipe whose reader has gone raises SIGPIPE,
// which ends the process. While it lives, this thread's SIGPIPE is blocked,
// and one that a broken pipe raised meanwhile is taken off again, so the
// write just fails. Only this thread's mask changes, and only around the
// write: the process keeps SIGPIPE's default action, and so do the programs
// it starts, which inherit both.
class quiet_broken_pipe {
public:
    quiet_broken_pipe() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_mask_);
        sigset_t pending;
        // One already pending belongs to someone else's write: left alone.
        already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~quiet_broken_pipe() {
        if (raised_ && !already_pending_) {
            const timespec no_wait{};
            while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
    quiet_broken_pipe(const quiet_broken_pipe&) = delete;
    quiet_broken_pipe& operator=(const quiet_broken_pipe&) = delete;

    void note_broken_pipe() { raised_ = true; }

private:
    sigset_t pipe_signal_;
    sigset_t previous_mask_;
    bool already_pending_ = false;
    bool raised_ = false;
};

class byte_stream_buffer final : public std::wstreambuf {
public:
    explicit byte_stream_buffer(int descriptor) : descriptor_(descriptor) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (used_ == sizeof buffer_ && !flush()) return traits_type::eof();
        buffer_[used_++] = as_byte(traits_type::to_char_type(c));
        return c;
    }

    std::streamsize xsputn(const char_type* text, std::streamsize count) override {
        for (std::streamsize i = 0; i < count; ++i) {
            if (used_ == sizeof buffer_ && !flush()) return i;
            buffer_[used_++] = as_byte(text[i]);
        }
        return count;
    }

    int sync() override { return flush() ? 0 : -1; }

private:
    static char as_byte(wchar_t c) { return c >= 0 && c <= 0xFF ? static_cast<char>(c) : '?'; }

    bool flush() {
        quiet_broken_pipe quiet;
        std::size_t written = 0;
        while (written < used_) {
            ssize_t n = write(descriptor_, buffer_ + written, used_ - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && errno == EPIPE) quiet.note_broken_pipe();
                used_ = 0;
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        used_ = 0;
        return true;
    }

    int descriptor_;
    char buffer_[4096];
    std::size_t used_ = 0;
};

// Never destroyed: output may still come from static destructors.
alignas(byte_stream_buffer) unsigned char buffer_storage[sizeof(byte_stream_buffer)];

}  // namespace

void install_console_stream() {
    auto* buffer = new (buffer_storage) byte_stream_buffer(STDOUT_FILENO);
    std::wcout.rdbuf(buffer);
    std::wcout.setf(std::ios_base::unitbuf);
    std::atexit([] { std::wcout.flush(); });
}

}  // namespace ostrel::user
