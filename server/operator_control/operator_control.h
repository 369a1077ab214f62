// Operator control: `ostrel-host ctl ...` talks to the running host over a
// Unix socket in the device directory (DIR/control), admitted by the same
// peer-credential rule as the adapters' devices.
//
// On the socket the client writes its arguments, each ending in a zero byte,
// and an empty one after the last; the host answers with its exit code in
// decimal and a line feed, then the text for the operator (standard output
// when the code is 0, standard error otherwise), and closes.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_admission.h"
#include "server/operator_control/operated_host.h"

namespace ostrel::server::operator_control {

// DIR/control.
std::string control_socket_path(const std::string& device_dir);

class operator_control {
public:
    operator_control(operated_host& host, std::string socket_path, ostrel::net::peer_admission admission);
    ~operator_control();  // stops
    operator_control(const operator_control&) = delete;
    operator_control& operator=(const operator_control&) = delete;

    // Listens, and serves each admitted client on a thread of its own (a
    // few at once; one more takes the place of one that has sent nothing,
    // or is told that ctl is busy), each within a time limit for its
    // request and one for its answer, so that a slow or silent client holds
    // up nobody else. The commands that change the host or go to a disk run
    // one at a time; list and stats run beside them. Throws
    // std::system_error when the socket cannot be made.
    void start();
    void stop();

    // One command, as the host carries it out: the exit code and the text.
    struct outcome {
        int code;
        std::string text;
    };
    outcome execute(const std::vector<std::string>& arguments);

    class implementation;

private:
    std::unique_ptr<implementation> impl_;
};

// The client side: sends `arguments` (already after "ctl") and prints the
// answer. Returns the exit code for the process.
int run_control_client(const std::string& socket_path, const std::vector<std::string>& arguments, std::ostream& out,
                       std::ostream& err);

}  // namespace ostrel::server::operator_control
