// The failure to create the program's data folder, raised as the standard
// file-system error of the operation "create_directory".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell/win.h"

namespace win {

// what() is exactly: create_directory: <system message for code>: "<folder>",
// with the folder as narrow text in the ANSI code page, the same on every
// build (standard libraries format their own file-system messages
// differently). code() is the Win32 code in win32_category().
struct create_directory_error : std::filesystem::filesystem_error {
    create_directory_error(const std::wstring& folder, DWORD code);

    const char* what() const noexcept override;

private:
    struct ansi_folder {
        std::string text;
    };
    create_directory_error(ansi_folder folder, DWORD code);

    // Shared so that copying the exception, as throwing does, cannot fail.
    std::shared_ptr<const std::string> message;
};

// Wide text in the ANSI code page (CP_ACP), as the system converts it.
std::string ansi_text(const std::wstring& wide);

}  // namespace win
