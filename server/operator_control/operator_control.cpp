#include "server/operator_control/operator_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "net/socket_server.h"
#include "net/unix_listener.h"
#include "server/operator_control/control_command.h"

namespace ostrel_host {
namespace {

// A request longer than this is no command of ours (a data-out of 2 MiB
// in hex is the longest an operator needs).
constexpr std::size_t longest_request = 4 * 1024 * 1024 + 4096;
// A peer that sends its command slower than this is dropped.
constexpr int request_timeout_ms = 5000;
constexpr std::uint8_t scsi_check_condition = 0x02;  // SAM status byte

std::string byte_text(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// The arguments, each ended by a zero byte, then an empty one; false when
// the request is cut short, too long or too slow.
bool read_request(int socket, std::vector<std::string>& arguments) {
    std::string received;
    char chunk[4096];
    for (;;) {
        // Complete once it ends in an empty argument: "...\0\0", or "\0" alone.
        if (received.size() == 1 && received[0] == '\0') break;
        if (received.size() >= 2 && received[received.size() - 1] == '\0' && received[received.size() - 2] == '\0')
            break;
        if (received.size() > longest_request) return false;
        pollfd watched{socket, POLLIN, 0};
        if (poll(&watched, 1, request_timeout_ms) <= 0) return false;
        ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    for (std::size_t at = 0; at < received.size() && received[at] != '\0';) {
        std::size_t end = received.find('\0', at);
        arguments.push_back(received.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

void send_all(int socket, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t sent = send(socket, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the operator went away; nothing to tell anyone
        at += static_cast<std::size_t>(sent);
    }
}

std::string describe(const scsi_result& result) {
    std::string text;
    text += "srb_status " + byte_text(result.srb_status) + "\n";
    text += "scsi_status " + byte_text(result.scsi_status) + "\n";
    // Sense data mean something only with CHECK CONDITION.
    const bool sense_valid = result.scsi_status == scsi_check_condition && !result.sense.empty();
    text += "sense" + (sense_valid ? " " + control::hex(result.sense) : std::string()) + "\n";
    text += "data" + (result.data_in.empty() ? std::string() : " " + control::hex(result.data_in)) + "\n";
    return text;
}

}  // namespace

std::string control_socket_path(const std::string& device_dir) { return device_dir + "/control"; }

class operator_control::implementation {
public:
    implementation(operated_host& host, std::string socket_path, ostrel::net::peer_admission admission)
        : host_(host), path_(std::move(socket_path)), admission_(std::move(admission)) {}

    void start() {
        if (listening_) return;
        ostrel::net::make_directories(path_.substr(0, path_.rfind('/')));
        server_.add_listener(ostrel::net::listen_at(path_), [this](ostrel::net::unique_fd client) {
            // One command at a time, on the server's thread.
            answer(client.get());
        });
        listening_ = true;
        server_.start();
    }

    void stop() {
        if (!listening_) return;
        server_.stop();
        unlink(path_.c_str());
        listening_ = false;
    }

    outcome execute(const std::vector<std::string>& arguments) {
        control::command command = control::parse(arguments);
        try {
            return std::visit([this](auto& c) { return carry_out(c); }, command);
        } catch (const std::exception& error) {
            return {control_failed, std::string(error.what()) + "\n"};
        }
    }

private:
    outcome carry_out(const control::misuse& misuse) {
        return {control_misused, misuse.reason + "\n" + control_usage + "\n"};
    }

    outcome carry_out(const control::list&) {
        std::string text;
        for (adapter_id adapter : host_.adapters()) {
            text += "adapter " + std::to_string(adapter) + "\n";
            for (const disk_info& disk : host_.disks(adapter))
                text += "  target " + std::to_string(disk.address.target) + " lun " +
                        std::to_string(disk.address.lun) + " type " + byte_text(disk.peripheral_type) + " vendor \"" +
                        disk.vendor + "\" product \"" + disk.product + "\" revision \"" + disk.revision + "\"\n";
        }
        return {control_succeeded, text};
    }

    outcome carry_out(const control::scsi& command) {
        scsi_request request;
        request.address.target = command.target;
        request.cdb = command.cdb;
        request.data_out = command.data_out;
        request.data_in_length = command.data_in_length;
        scsi_result result = host_.run(command.adapter, request);
        if (!result.started) return {control_failed, "the port did not start the command\n"};
        return {control_succeeded, describe(result)};
    }

    outcome carry_out(const control::shutdown& command) {
        scsi_result result = host_.shutdown(command.adapter);
        return {control_succeeded, "srb_status " + byte_text(result.srb_status) + "\n"};
    }

    outcome carry_out(const control::remove& command) {
        if (!host_.remove(command.adapter))
            return {control_failed, "no adapter " + std::to_string(command.adapter) + "\n"};
        return {control_succeeded, "adapter " + std::to_string(command.adapter) + " removed\n"};
    }

    outcome carry_out(const control::add&) {
        auto added = host_.add();
        if (!added) return {control_failed, "the driver declined the adapter\n"};
        return {control_succeeded, "adapter " + std::to_string(*added) + " added\n"};
    }

    void answer(int client) {
        std::vector<std::string> arguments;
        if (!admission_.admits_peer_of(client)) {
            send_all(client, std::to_string(control_failed) + "\nnot admitted: run as root or as an admitted user\n");
            return;
        }
        if (!read_request(client, arguments)) return;
        outcome result = execute(arguments);
        send_all(client, std::to_string(result.code) + "\n" + result.text);
    }

    operated_host& host_;
    const std::string path_;
    const ostrel::net::peer_admission admission_;
    bool listening_ = false;
    ostrel::net::socket_server server_;  // last: its thread goes before what it uses
};

operator_control::operator_control(operated_host& host, std::string socket_path, ostrel::net::peer_admission admission)
    : impl_(std::make_unique<implementation>(host, std::move(socket_path), std::move(admission))) {}

operator_control::~operator_control() { impl_->stop(); }

void operator_control::start() { impl_->start(); }
void operator_control::stop() { impl_->stop(); }

operator_control::outcome operator_control::execute(const std::vector<std::string>& arguments) {
    return impl_->execute(arguments);
}

int run_control_client(const std::string& socket_path, const std::vector<std::string>& arguments, std::ostream& out,
                       std::ostream& err) {
    const control::command parsed = control::parse(arguments);
    if (const auto* misuse = std::get_if<control::misuse>(&parsed)) {
        err << misuse->reason << "\n" << control_usage << "\n";
        return control_misused;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        err << "ostrel-host ctl: the device directory's path is too long\n";
        return control_failed;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const ostrel::net::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        err << "ostrel-host ctl: no host at " << socket_path << ": " << std::strerror(errno) << "\n";
        return control_failed;
    }
    std::string request;
    for (const std::string& argument : arguments) request.append(argument).push_back('\0');
    request.push_back('\0');
    send_all(fd.get(), request);

    std::string answer;
    char chunk[4096];
    for (;;) {
        ssize_t got = recv(fd.get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }

    const std::size_t line_end = answer.find('\n');
    int code = control_failed;
    if (line_end == std::string::npos ||
        std::from_chars(answer.data(), answer.data() + line_end, code).ptr != answer.data() + line_end) {
        err << "ostrel-host ctl: the host gave no answer\n";
        return control_failed;
    }
    (code == control_succeeded ? out : err) << answer.substr(line_end + 1);
    return code;
}

}  // namespace ostrel_host
