#include "server/operator_control/json_text.h"

#include <cstdio>

namespace ostrel::server::operator_control::json {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void object::name(std::string_view name) {
    if (body_.size() > 1) body_ += ",";
    body_ += quoted(name) + ":";
}

object& object::field(std::string_view name, std::string_view text) {
    this->name(name);
    body_ += quoted(text);
    return *this;
}

object& object::number(std::string_view name, std::uint64_t value) {
    this->name(name);
    body_ += std::to_string(value);
    return *this;
}

object& object::boolean(std::string_view name, bool value) {
    this->name(name);
    body_ += value ? "true" : "false";
    return *this;
}

object& object::raw(std::string_view name, std::string_view json) {
    this->name(name);
    body_ += json;
    return *this;
}

}  // namespace ostrel::server::operator_control::json
