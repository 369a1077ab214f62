// The client side of `ostrel-host ctl`: checks the command, reads and
// writes the files of scsi, asks the host (only one run by root or by the
// device directory's owner) and prints its answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "net/trusted_server.h"
#include "net/unix_listener.h"
#include "server/operator_control/control_command.h"
#include "server/operator_control/operator_control.h"

namespace ostrel::server::operator_control {
namespace {

// Where ctl looked and what would make it find a host: the same words for
// every way of not reaching one.
std::string reach_hint(const std::string& socket_path) {
    const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    return "hint: ctl looked for the host's control socket in " + dir +
           " (--device-dir before ctl, else $OSTREL_DEVICE_DIR, else /run/ostrel); start the host there "
           "(systemctl start ostrel-host, or ostrel-host --device-dir " +
           dir + "), or give ctl the --device-dir the host serves\n";
}

void send_all(int socket, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t sent = send(socket, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        at += static_cast<std::size_t>(sent);
    }
}

bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (bytes.size() > most_data_out) {
        error = path + " holds more than the " + std::to_string(most_data_out) + " bytes one command may send";
        return false;
    }
    return true;
}

// The arguments the host gets: the client's files turned into what they stand for.
bool host_arguments(const std::vector<std::string>& arguments, const control::scsi& command,
                    std::vector<std::string>& sent, std::string& error) {
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        if (arguments[at] == "--in-file" || arguments[at] == "--out-file") {
            ++at;
            continue;
        }
        sent.push_back(arguments[at]);
    }
    if (command.in_file) {
        std::vector<std::uint8_t> data;
        if (!read_whole_file(*command.in_file, data, error)) return false;
        sent.insert(sent.end(), {"--out-hex", control::hex(data)});
    }
    if (command.out_file) sent.push_back("--data-apart");
    return true;
}

// Takes the data-apart line off the answer and writes its bytes.
bool write_data_apart(std::string& text, const std::string& path, std::string& error) {
    const std::string prefix = data_apart_prefix;
    const std::size_t line = text.rfind(prefix);
    if (line == std::string::npos || (line != 0 && text[line - 1] != '\n')) {
        error = "the host sent no data for --out-file";
        return false;
    }
    std::string hex_text = text.substr(line + prefix.size());
    if (!hex_text.empty() && hex_text.back() == '\n') hex_text.pop_back();
    text.erase(line);
    auto bytes = control::bytes_of(hex_text);
    if (!bytes) {
        error = "the host's data was not hex";
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!file.flush()) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The connected socket, or -1 once it has said why there is none.
int connect_to_host(const std::string& socket_path, std::ostream& err) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() > ostrel::net::longest_socket_path) {
        err << "ostrel-host ctl: cannot reach the host: " << socket_path << " is longer than the "
            << ostrel::net::longest_socket_path << " bytes of a socket address\n"
            << reach_hint(socket_path);
        return -1;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    if (fd >= 0) close(fd);
    // The socket lets in only those the host admits: the kernel said no
    // before the host could.
    if (error == EACCES) {
        err << "ostrel-host ctl: not admitted: run as root or as an admitted user (" << socket_path
            << " refused this user)\n";
        return -1;
    }
    err << "ostrel-host ctl: cannot reach the host: no host at " << socket_path << ": " << std::strerror(error) << "\n"
        << reach_hint(socket_path);
    return -1;
}

// Asked only once the host is one that may serve the directory: an
// impostor's socket would see the command and could forge its answer.
bool host_may_be_asked(int fd, const std::string& socket_path, std::ostream& err) {
    const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    const auto judged = ostrel::net::judge_server(fd, dir);
    if (judged.trusted) return true;
    err << "ostrel-host ctl: refused the host at " << socket_path << ": ";
    if (!judged.known)
        err << "the kernel did not say who serves it";
    else if (judged.directory_found && judged.directory_owner == judged.server_uid)
        err << "it runs as uid " << judged.server_uid << ", not root, and owns " << dir
            << " in a parent that others may write (they may have replaced it)";
    else
        err << "it runs as uid " << judged.server_uid << ", neither root nor the owner of " << dir
            << (judged.directory_found ? " (uid " + std::to_string(judged.directory_owner) + ")" : "");
    err << "; only a host run by root or by the device directory's owner is asked\n";
    return false;
}

// Sends the arguments (each ended by a NUL, the whole by another) and reads
// the answer until the host closes.
std::string ask_host(int fd, const std::vector<std::string>& sent) {
    std::string request;
    for (const std::string& argument : sent) request.append(argument).push_back('\0');
    request.push_back('\0');
    send_all(fd, request);

    std::string answer;
    char chunk[4096];
    for (;;) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    return answer;
}

bool is_answer_of_the_disk(int code) {
    return code == control_succeeded || code == control_check_condition || code == control_not_good;
}

}  // namespace

int run_control_client(const std::string& socket_path, const std::vector<std::string>& arguments, std::ostream& out,
                       std::ostream& err) {
    const control::request parsed = control::parse(arguments);
    if (const auto* misuse = std::get_if<control::misuse>(&parsed.what)) {
        err << misuse->reason << "\n" << control_usage << "\n";
        return control_misused;
    }
    std::vector<std::string> sent = arguments;
    const auto* scsi = std::get_if<control::scsi>(&parsed.what);
    if (scsi) {
        sent.clear();
        std::string error;
        if (!host_arguments(arguments, *scsi, sent, error)) {
            err << "ostrel-host ctl: " << error << "\n";
            return control_failed;
        }
    }

    const int fd = connect_to_host(socket_path, err);
    if (fd < 0) return control_failed;
    if (!host_may_be_asked(fd, socket_path, err)) {
        close(fd);
        return control_failed;
    }
    const std::string answer = ask_host(fd, sent);
    close(fd);

    const std::size_t line_end = answer.find('\n');
    int code = control_failed;
    if (line_end == std::string::npos ||
        std::from_chars(answer.data(), answer.data() + line_end, code).ptr != answer.data() + line_end) {
        err << "ostrel-host ctl: cannot reach the host: the one at " << socket_path
            << " closed without an answer (it may be stopping)\n"
            << reach_hint(socket_path);
        return control_failed;
    }
    std::string text = answer.substr(line_end + 1);
    if (scsi && scsi->out_file && is_answer_of_the_disk(code)) {
        std::string error;
        if (!write_data_apart(text, *scsi->out_file, error)) {
            err << "ostrel-host ctl: " << error << "\n";
            return control_failed;
        }
    }
    (is_answer_of_the_disk(code) ? out : err) << text;
    return code;
}

}  // namespace ostrel::server::operator_control
