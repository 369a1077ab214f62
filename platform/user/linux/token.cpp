// OpenProcessToken and GetTokenInformation(TokenElevation).
//
// The process counts as elevated when its effective user is root, the Linux
// counterpart of an administrator's elevated token. The token keeps the
// answer of the moment it was opened, as a Windows token is a snapshot.
#include <unistd.h>

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/last_error.h"

using namespace ostrel::user;

namespace {

class token_object final : public object {
public:
    static constexpr object_kind object_type = object_kind::token;

    token_object(DWORD access, bool elevated) : object(object_type), access_(access), elevated_(elevated) {}

    DWORD access() const { return access_; }
    bool elevated() const { return elevated_; }

private:
    DWORD access_;
    bool elevated_;
};

}  // namespace

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (auto error = injected_fault(ostrel::user::fault::call::OpenProcessToken)) return fail(*error);
    if (ProcessHandle != current_process_handle()) return fail(ERROR_INVALID_HANDLE);
    if (TokenHandle == nullptr) return fail(ERROR_NOACCESS);
    HANDLE handle = handles::publish(std::make_unique<token_object>(DesiredAccess, geteuid() == 0));
    if (handle == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES);
    *TokenHandle = handle;
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    if (auto error = injected_fault(ostrel::user::fault::call::GetTokenInformation)) return fail(*error);
    handles::object_ref ref = handles::reference(TokenHandle);
    auto* token = ref.as<token_object>();
    if (token == nullptr) return fail(ERROR_INVALID_HANDLE);
    if ((token->access() & TOKEN_QUERY) == 0) return fail(ERROR_ACCESS_DENIED);
    if (ReturnLength == nullptr) return fail(ERROR_NOACCESS);
    if (TokenInformationClass != TokenElevation) return fail(ERROR_INVALID_PARAMETER);
    *ReturnLength = sizeof(TOKEN_ELEVATION);
    if (TokenInformation == nullptr || TokenInformationLength < sizeof(TOKEN_ELEVATION))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    static_cast<TOKEN_ELEVATION*>(TokenInformation)->TokenIsElevated = token->elevated() ? 1 : 0;
    return TRUE;
}
