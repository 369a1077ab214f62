// The text data of Login and Text PDUs: "key=value" pairs, each ended by a
// NUL byte (RFC 7143 6.1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::iscsi {

using text_pair = std::pair<std::string, std::string>;
using text_pairs = std::vector<text_pair>;

// Longest key name and the longest value we accept (RFC 7143 6.1 allows 63
// bytes of name and, for the longest keys, 8192 bytes of value).
inline constexpr std::size_t max_key_name_length = 63;
inline constexpr std::size_t max_value_length = 8192;

// Parses complete text data (all continuation PDUs joined). nullopt when a
// pair has no '=', an empty or over-long name, or an over-long value.
std::optional<text_pairs> parse_text(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> serialize_text(const text_pairs& pairs);

}  // namespace ostrel::iscsi
