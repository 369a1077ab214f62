/*
 * Converts between the text and a vector of pairs, keeping the order and any repeated keys for the
 * caller to judge.
 */
#include "iscsi/text_data.h"

#include <algorithm>

namespace ostrel::iscsi {

std::optional<text_pairs> parse_text(std::span<const std::uint8_t> data) {
    text_pairs pairs;
    auto it = data.begin();
    while (it != data.end()) {
        auto end = std::find(it, data.end(), std::uint8_t{0});
        // Padding after the last pair is NUL bytes too: empty entries are skipped.
        if (end != it) {
            // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c"; an
            // empty value is accepted.
            auto eq = std::find(it, end, std::uint8_t{'='});
            if (eq == end) return std::nullopt;
            std::string name(it, eq);
            std::string value(eq + 1, end);
            if (name.empty() || name.size() > max_key_name_length || value.size() > max_value_length)
                return std::nullopt;
            pairs.emplace_back(std::move(name), std::move(value));
        }
        // A last pair without its NUL is still taken; stopping here keeps end + 1 from stepping
        // past the data.
        if (end == data.end()) break;
        it = end + 1;
    }
    return pairs;
}

std::vector<std::uint8_t> serialize_text(const text_pairs& pairs) {
    std::vector<std::uint8_t> out;
    for (const auto& [name, value] : pairs) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
        out.push_back(0);
    }
    return out;
}

}  // namespace ostrel::iscsi
