#include "shell/directory_error.h"

#include <climits>

namespace win {

std::string ansi_text(const std::wstring& wide) {
    if (wide.empty() || wide.size() > INT_MAX) return {};
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    const int written = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, narrow.data(), size, nullptr, nullptr);
    narrow.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return narrow;
}

namespace {

constexpr const char* operation = "create_directory";

std::shared_ptr<const std::string> create_directory_message(const std::string& folder, DWORD code) {
    return std::make_shared<const std::string>(std::string(operation) + ": " + message_for(code) + ": \"" + folder +
                                               "\"");
}

}  // namespace

create_directory_error::create_directory_error(const std::wstring& folder, DWORD code)
    : create_directory_error(ansi_folder{ansi_text(folder)}, code) {}

create_directory_error::create_directory_error(ansi_folder folder, DWORD code)
    : std::filesystem::filesystem_error(operation, std::filesystem::path(folder.text),
                                        std::error_code(static_cast<int>(code), win32_category())),
      message(create_directory_message(folder.text, code)) {}

const char* create_directory_error::what() const noexcept {
    return message->c_str();
}

}  // namespace win
