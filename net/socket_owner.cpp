#include "net/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/unique_fd.h"

namespace ostrel::net {
namespace {

// The states in which a peer socket still belongs to whoever opened it; a
// listener (found when no connection matches) or a time-wait remnant does not.
constexpr unsigned connected_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                                      (1u << TCP_CLOSE_WAIT) | (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK) |
                                      (1u << TCP_SYN_SENT);
// An answer to one exact lookup fits here with room to spare.
constexpr std::size_t answer_bytes = 8192;
constexpr int answer_wait_ms = 1000;

socket_owner unknown(std::string why) {
    return {std::nullopt, std::move(why)};
}

std::string error_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The address and port of one end, as the diagnostics want them: network order.
bool fill_end(const sockaddr_storage& a, __be16& port, __be32 (&address)[4]) {
    std::memset(address, 0, sizeof address);
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        port = v4.sin_port;
        address[0] = v4.sin_addr.s_addr;
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        port = v6.sin6_port;
        std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
        return true;
    }
    return false;
}

// An IPv4 peer of a dual-stack listener is seen at an IPv4-mapped address;
// its own socket is an IPv4 one, looked up as such.
void unmap(sockaddr_storage& a) {
    if (a.ss_family != AF_INET6) return;
    const auto v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
    a = {};
    std::memcpy(&a, &v4, sizeof v4);
}

}  // namespace

socket_owner tcp_peer_owner(int connected) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ours_length = sizeof ours, theirs_length = sizeof theirs;
    if (::getsockname(connected, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0)
        return unknown(error_text("getsockname", errno));
    if (::getpeername(connected, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
        return unknown(error_text("getpeername", errno));
    unmap(ours);
    unmap(theirs);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(ours.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The sought socket is the peer's: its own end is our peer's address.
    inet_diag_sockid& id = message.request.id;
    if (!fill_end(theirs, id.idiag_sport, id.idiag_src) || !fill_end(ours, id.idiag_dport, id.idiag_dst))
        return unknown("not an IP connection");
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    unique_fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return unknown(error_text("socket diagnostics", errno));
    const timeval wait{0, answer_wait_ms * 1000};
    ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return unknown(error_text("socket diagnostics request", errno));

    alignas(nlmsghdr) char answer[answer_bytes];
    const ssize_t got = ::recv(diag.get(), answer, sizeof answer, 0);
    if (got < 0) return unknown(error_text("socket diagnostics answer", errno));
    auto* reply = reinterpret_cast<nlmsghdr*>(answer);
    int left = static_cast<int>(got);
    for (; NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
        if (reply->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            if (error->error == -ENOENT) return unknown("no such socket on this host");
            return unknown(error_text("socket diagnostics", -error->error));
        }
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        // What the kernel found must be the peer's end of this very connection.
        if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport ||
            std::memcmp(found->id.idiag_src, id.idiag_src, sizeof id.idiag_src) != 0 ||
            std::memcmp(found->id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) != 0)
            return unknown("the kernel found another socket");
        if (found->idiag_state >= 32 || !(connected_states & (1u << found->idiag_state)))
            return unknown("the peer's socket is not connected");
        if (found->idiag_inode == 0) return unknown("the peer's socket belongs to no process any more");
        return {found->idiag_uid, {}};
    }
    return unknown("socket diagnostics gave no answer");
}

}  // namespace ostrel::net
