// The address the front end listens on: "ADDR:PORT", as given to
// `ostrel-host --iscsi`. ADDR is a numeric IPv4 address or a bracketed IPv6
// one ("[::1]:3260"); PORT 0 asks for any free port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::iscsi {

inline constexpr std::uint16_t iscsi_default_port = 3260;

struct portal_address {
    std::string host = "127.0.0.1";  // numeric, without brackets
    std::uint16_t port = iscsi_default_port;

    bool is_ipv6() const { return host.find(':') != std::string::npos; }
    // 127.0.0.0/8, ::1 or ::ffff:127.x.y.z: reachable from this machine only.
    bool is_loopback() const;
    // "ADDR:PORT" with brackets around an IPv6 address, as TargetAddress wants.
    std::string to_string() const;
};

// nullopt when the text is not a numeric address and a port in range.
std::optional<portal_address> parse_portal_address(std::string_view text);

}  // namespace ostrel::iscsi
