// Just enough JSON writing for ctl's answers: one object built field by
// field, strings escaped as RFC 8259 asks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::server::operator_control::json {

std::string quoted(std::string_view text);

class object {
public:
    object& field(std::string_view name, std::string_view text);
    object& field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
    object& number(std::string_view name, std::uint64_t value);
    object& boolean(std::string_view name, bool value);
    object& raw(std::string_view name, std::string_view json);  // an array or object already written
    std::string text() const { return body_ + "}"; }

private:
    void name(std::string_view name);
    std::string body_ = "{";
};

}  // namespace ostrel::server::operator_control::json
