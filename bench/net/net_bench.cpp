// What a connection costs through the socket server: connect to a Unix
// socket (no TIME_WAIT to pile up between rounds), the handler answers one
// byte, the client reads it and closes. The baseline, in the same run, is the
// hand-written loop the servers had: poll the listener and an eventfd, accept
// one, answer, close. Prints the server's rate as a ratio to the baseline's.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/rate_reporter.h"
#include "net/socket_server.h"
#include "net/unix_listener.h"
#include "net/wake_event.h"

namespace {

using ostrel::net::unique_fd;

constexpr unsigned char answer = 'x';

std::string socket_path(const char* name) { return "/tmp/ostrel-net-bench." + std::to_string(::getpid()) + "." + name; }

// One connection, answered: false when it failed.
bool connect_and_hear(const std::string& path) {
    unique_fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unsigned char byte = 0;
    return client && ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::recv(client.get(), &byte, 1, 0) == 1 && byte == answer;
}

void answer_and_close(unique_fd connection) { ::send(connection.get(), &answer, 1, MSG_NOSIGNAL); }

void poll_loop(benchmark::State& state) {
    const std::string path = socket_path("loop");
    unique_fd listener = ostrel::net::listen_at(path);
    ostrel::net::wake_event stop;
    std::thread acceptor([&] {
        for (;;) {
            pollfd watched[2] = {{listener.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            unique_fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) answer_and_close(std::move(connection));
        }
    });
    for (auto _ : state)
        if (!connect_and_hear(path)) {
            state.SkipWithError("no answer");
            break;
        }
    stop.signal();
    acceptor.join();
    ::unlink(path.c_str());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void socket_server(benchmark::State& state) {
    const std::string path = socket_path("server");
    ostrel::net::socket_server server;
    server.add_listener(ostrel::net::listen_at(path), answer_and_close);
    server.start();
    for (auto _ : state)
        if (!connect_and_hear(path)) {
            state.SkipWithError("no answer");
            break;
        }
    server.stop();
    ::unlink(path.c_str());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

constexpr int rounds = 5;

std::string round_name(const char* kind, int round) { return std::string(kind).append("/").append(std::to_string(round)); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Alternating rounds, so that both see the same machine.
    for (int round = 1; round <= rounds; ++round) {
        benchmark::RegisterBenchmark(round_name("poll_loop", round).c_str(), poll_loop)
            ->UseRealTime()
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(round_name("socket_server", round).c_str(), socket_server)
            ->UseRealTime()
            ->MinTime(0.5);
    }
    ostrel::bench::rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<double> ratios;
    std::printf("\nsocket server / poll loop, connections per second, round by round (same run):\n");
    for (int round = 1; round <= rounds; ++round) {
        const char* suffix = "/min_time:0.500/real_time";
        const auto loop = reporter.rates.find(round_name("poll_loop", round).append(suffix));
        const auto served = reporter.rates.find(round_name("socket_server", round).append(suffix));
        if (loop == reporter.rates.end() || served == reporter.rates.end() || loop->second == 0) continue;
        ratios.push_back(served->second / loop->second);
        std::printf("  round %d  %8.0f / %8.0f = %.3f\n", round, served->second, loop->second, ratios.back());
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("  median %.3f\n", ratios[ratios.size() / 2]);
    }
    benchmark::Shutdown();
    return 0;
}
