/*
 * Carries out the target's side of a CHAP exchange. A chap_challenge holds an identifier and
 * random bytes; verify() decodes the initiator's text reply, recomputes the MD5 from the expected
 * secret and compares the two. A reply that cannot be decoded becomes nullopt and so a failed
 * check, not an exception of its own. The secret comes from a file or an environment variable,
 * through two readers that share the trimming of line ends and the length check.
 */
#include "iscsi/chap.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <stdexcept>

#include "iscsi/md5.h"
#include "iscsi/text_data.h"

namespace ostrel::iscsi {
namespace {

// Gives -1 for anything but a hex digit, so callers must test the sign before they shift the value
// into a byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    // An odd count of digits has an implied leading zero.
    std::size_t i = 0;
    if (s.size() % 2) {
        int d = hex_digit(s[0]);
        if (d < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(d));
        i = 1;
    }
    // An even count of digits is left here, so s[i + 1] stays in range: "123" gives 01 above, then
    // 23.
    for (; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Six bits come in with each digit and a byte goes out once eight are waiting: "TWE=" gives 4d 61,
// and the two bits left over are dropped.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        int d = base64_digit(c);
        if (d < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // acc is not masked: older bits leave at the top of the unsigned value, and the cast
            // keeps just the eight wanted.
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string strip_line_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Compares without an early exit, so timing tells nothing about the secret.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Leaving early on the length reveals nothing about the secret, since an MD5 digest has 16
    // bytes whatever went into it.
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace

std::vector<std::uint8_t> chap_md5_response(std::uint8_t identifier, std::string_view secret,
                                            std::span<const std::uint8_t> challenge) {
    md5 h;
    // The three parts are hashed back to back without separators. The initiator hashes them in the
    // same order, so changing it here would make correct responses fail.
    h.update({&identifier, 1});
    h.update({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    h.update(challenge);
    auto d = h.finish();
    return {d.begin(), d.end()};
}

std::optional<std::vector<std::uint8_t>> decode_binary_value(std::string_view text) {
    if (text.size() < 3 || text[0] != '0') return std::nullopt;
    if (text[1] == 'x' || text[1] == 'X') return decode_hex(text.substr(2));
    if (text[1] == 'b' || text[1] == 'B') return decode_base64(text.substr(2));
    return std::nullopt;
}

// Two digits for each byte, high half first, keep leading zeros: 05 a0 becomes "0x05a0", which
// decode_binary_value turns back into the same two bytes.
std::string encode_hex_value(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0xf]);
    }
    return s;
}

chap_challenge::chap_challenge() : challenge_(chap_challenge_length) {
    std::uint8_t id;
    // A short count is treated as a failure too, because the bytes not filled would stay zero and
    // make the challenge predictable.
    if (getrandom(&id, 1, 0) != 1 ||
        getrandom(challenge_.data(), challenge_.size(), 0) != static_cast<ssize_t>(challenge_.size()))
        throw std::runtime_error("no random bytes for a CHAP challenge");
    identifier_ = id;
}

chap_challenge::chap_challenge(std::uint8_t identifier, std::vector<std::uint8_t> challenge)
    : identifier_(identifier), challenge_(std::move(challenge)) {}

bool chap_challenge::verify(const chap_credentials& expected, std::string_view name, std::string_view response) const {
    auto given = decode_binary_value(response);
    if (!given) return false;
    auto wanted = chap_md5_response(identifier_, expected.secret, challenge_);
    // The digest is compared before the name is looked at, so a wrong user name still goes through
    // the whole hash and comparison.
    bool response_ok = equal_in_constant_time(*given, wanted);
    return response_ok && name == expected.user;
}

bool offers_md5(std::string_view algorithms) {
    return list_offers(algorithms, chap_algorithm_md5);
}

namespace {

// Hands the secret back so that the readers can return the checked value directly: 11 bytes throw,
// 12 pass.
std::string long_enough(std::string secret, const std::string& source) {
    if (secret.size() < shortest_chap_secret)
        throw std::runtime_error("the CHAP secret in " + source + " is shorter than " +
                                 std::to_string(shortest_chap_secret) + " bytes");
    return secret;
}

}  // namespace

std::string read_chap_secret_file(const std::string& path) {
    const std::string source = "the file " + path;
    // The permissions are judged on the file that is read, not on its name.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read the CHAP secret file " + path);
    struct stat status {};
    // If fstat fails, the loop below reads nothing and the descriptor is still closed before the
    // throw.
    const bool judged = ::fstat(fd, &status) == 0;
    std::string text;
    char chunk[512];
    for (ssize_t got; judged && (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    if (!judged) throw std::runtime_error("cannot read the CHAP secret file " + path);
    // The group may read but not write: mode 0640 passes, while 0660 and 0604 are refused.
    if (status.st_mode & (S_IRWXO | S_IWGRP))
        throw std::runtime_error("the CHAP secret file " + path +
                                 " may be read or changed by other users (chmod 600 it)");
    // Without a newline find() gives npos and the whole text is the line; stripping removes the
    // '\r' of a CRLF file.
    std::string line = strip_line_end(text.substr(0, text.find('\n')));
    if (line.empty()) throw std::runtime_error("the CHAP secret file " + path + " is empty");
    return long_enough(std::move(line), source);
}

std::string read_chap_secret_environment(const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    if (!value || !*value) throw std::runtime_error("the environment variable " + variable + " holds no CHAP secret");
    // Line ends go before the length check, so they cannot help a short secret reach the minimum.
    return long_enough(strip_line_end(value), "the environment variable " + variable);
}

}  // namespace ostrel::iscsi
