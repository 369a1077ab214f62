/*
 * Converts a listening address between its text form and host plus port, with inet_pton as the
 * judge of what counts as a numeric address. Names such as "localhost" do not parse, since nothing
 * here resolves them.
 */
#include "iscsi/portal_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace ostrel::iscsi {

std::string portal_address::to_string() const {
    return (is_ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool portal_address::is_loopback() const {
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4-mapped address carries its four IPv4 bytes at 12 to 15, so byte 12 is the first
    // octet.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::optional<portal_address> parse_portal_address(std::string_view text) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // For "[::1]:3260" the bracket closes at 4, so the host is "::1" and the port text starts
        // at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a4;
        if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters, as in "3260x".
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return portal_address{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace ostrel::iscsi
