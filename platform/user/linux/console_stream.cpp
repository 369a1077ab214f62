#include "platform/user/linux/console_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <new>
#include <streambuf>

namespace platform_user {
namespace {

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
        std::size_t written = 0;
        while (written < used_) {
            ssize_t n = write(descriptor_, buffer_ + written, used_ - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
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

}  // namespace platform_user
