// CHAP with MD5 (RFC 1994, as iSCSI uses it in RFC 7143 12.1.3): the target
// challenges, the initiator proves it knows the secret.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::iscsi {

struct chap_credentials {
    std::string user;
    std::string secret;
};

// CHAP_A value of MD5.
inline constexpr std::string_view chap_algorithm_md5 = "5";
inline constexpr std::size_t chap_challenge_length = 32;

// The response the initiator must give: MD5(identifier, secret, challenge).
std::vector<std::uint8_t> chap_md5_response(std::uint8_t identifier, std::string_view secret,
                                            std::span<const std::uint8_t> challenge);

// Binary values of CHAP keys: "0x" + hex or "0b" + base64 (RFC 7143 6.1).
std::optional<std::vector<std::uint8_t>> decode_binary_value(std::string_view text);
std::string encode_hex_value(std::span<const std::uint8_t> bytes);

class chap_challenge {
public:
    // A fresh identifier and random challenge.
    chap_challenge();
    chap_challenge(std::uint8_t identifier, std::vector<std::uint8_t> challenge);

    std::uint8_t identifier() const { return identifier_; }
    const std::vector<std::uint8_t>& challenge() const { return challenge_; }

    // Whether name and response (the initiator's CHAP_N and CHAP_R) prove
    // the credentials.
    bool verify(const chap_credentials& expected, std::string_view name, std::string_view response) const;

private:
    std::uint8_t identifier_;
    std::vector<std::uint8_t> challenge_;
};

// Whether a comma-separated CHAP_A list offers MD5.
bool offers_md5(std::string_view algorithms);

// The shortest secret taken: RFC 7143 12.1.3 asks for at least 96 bits,
// since a CHAP exchange seen on the wire lets a shorter one be guessed.
inline constexpr std::size_t shortest_chap_secret = 12;

// Loads the secret from a file (its first line) or from an environment
// variable; the secret never comes from a command line. A file that others
// may read or that its group may change is refused, as is a secret shorter
// than shortest_chap_secret. Throws std::runtime_error naming the source,
// never the secret.
std::string read_chap_secret_file(const std::string& path);
std::string read_chap_secret_environment(const std::string& variable);

}  // namespace ostrel::iscsi
