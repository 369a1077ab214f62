// The text data of Login and Text PDUs: "key=value" pairs, each ended by a
// NUL byte (RFC 7143 6.1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The first item of a comma-separated list of values (RFC 7143 6.1) that
// `accept` takes, in the list's order: the originator's preference.
template <class Accept>
std::optional<std::string_view> first_in_list(std::string_view list, Accept accept) {
    for (;;) {
        const auto comma = list.find(',');
        const auto item = list.substr(0, comma);
        if (accept(item)) return item;
        if (comma == std::string_view::npos) return std::nullopt;
        list.remove_prefix(comma + 1);
    }
}

inline bool list_offers(std::string_view list, std::string_view value) {
    return first_in_list(list, [&](std::string_view item) { return item == value; }).has_value();
}

}  // namespace ostrel::iscsi
