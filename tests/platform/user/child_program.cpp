// A small program on the layer's entry point, driven by the console tests:
//   ctrl R...   registers one console handler per R (1: returns TRUE, 0: FALSE),
//               prints "ready", and waits until a handler returned TRUE
//   stream      writes through std::wcout and returns without flushing
//   args A...   prints each argument, converted back to bytes, in hex
//   priority    raises its priority and prints the outcome
//   broken-pipe writes through std::wcout into a pipe nobody reads, then
//               ends with 3 if SIGPIPE kept its default action, unblocked
//               and not pending (what the programs it starts inherit)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/user/win32.h"

namespace {

HANDLE handled = nullptr;

void say(const std::string& text) { [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, text.data(), text.size()); }

template <int Index, BOOL Result>
BOOL WINAPI handler(DWORD event) {
    say("handler " + std::to_string(Index) + " event " + std::to_string(event) + "\n");
    // The close event ends the process after its handlers, whatever they
    // return; main stays in its wait, so the end comes from the layer.
    if (Result && event != CTRL_CLOSE_EVENT) SetEvent(handled);
    return Result;
}

using routine = BOOL(WINAPI*)(DWORD);
constexpr routine returning_true[] = {handler<0, TRUE>, handler<1, TRUE>, handler<2, TRUE>};
constexpr routine returning_false[] = {handler<0, FALSE>, handler<1, FALSE>, handler<2, FALSE>};

int control(int argc, wchar_t** argv) {
    handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 2; i < argc && i - 2 < 3; ++i)
        SetConsoleCtrlHandler(argv[i][0] == L'1' ? returning_true[i - 2] : returning_false[i - 2], TRUE);
    say("ready\n");
    DWORD waited = WaitForSingleObject(handled, INFINITE);
    say("main woke " + std::to_string(waited) + "\n");
    return 0;
}

int stream() {
    for (wchar_t c : {L'A', wchar_t(0xE9), wchar_t(0xFF), wchar_t(0x263A), L'\n'}) std::wcout << c;
    std::wcout << L"end";
    return 0;
}

int arguments(int argc, wchar_t** argv) {
    for (int i = 2; i < argc; ++i) {
        char bytes[256];
        int length = WideCharToMultiByte(CP_ACP, 0, argv[i], -1, bytes, sizeof bytes, nullptr, nullptr);
        std::string hex;
        for (int j = 0; j + 1 < length; ++j) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[j]));
            hex += pair;
        }
        say(hex + "\n");
    }
    return 0;
}

int priority() {
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL))
        say("ok\n");
    else
        say("error " + std::to_string(GetLastError()) + "\n");
    return 0;
}

constexpr int survived_broken_pipe = 3;

int broken_pipe() {
    int ends[2];
    if (pipe(ends) != 0) return 70;
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    std::wcout << L"nobody reads this" << std::endl;
    std::wcout << L"nor this";  // and the flush at exit
    struct sigaction action{};
    if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) return 71;
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGPIPE)) return 72;
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE)) return 73;
    return survived_broken_pipe;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"ctrl") return control(argc, argv);
    if (mode == L"stream") return stream();
    if (mode == L"args") return arguments(argc, argv);
    if (mode == L"priority") return priority();
    if (mode == L"broken-pipe") return broken_pipe();
    return 64;
}
