#include "shell/discovery.h"

namespace win {

std::vector<std::wstring> list_device_interfaces(const GUID& interface_class) {
    std::vector<std::wstring> paths;
    auto* guid = const_cast<GUID*>(&interface_class);

    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
        return paths;

    // No retry when the list grew between the two calls: the caller sees
    // nothing, as if the driver were absent.
    std::wstring buffer(length, L'\0');
    if (CM_Get_Device_Interface_ListW(guid, nullptr, buffer.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS)
        return paths;

    // A multi-string: zero-terminated strings, ended by an empty one.
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
        std::size_t end = buffer.find(L'\0', at);
        if (end == std::wstring::npos) end = buffer.size();
        paths.emplace_back(buffer, at, end - at);
        at = end + 1;
    }
    return paths;
}

}  // namespace win
