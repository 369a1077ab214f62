// Device interfaces: registration on a physical device object, enabling and
// disabling, and the observers through which the host publishes an interface
// while it is enabled.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/linux/kernel_internal.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

namespace {

// Pool tag of strings the kernel allocates for its callers.
constexpr ULONG kernel_string_tag = 0x67727453;  // "Strg"
constexpr ULONG_PTR invalid_pdo = 0x2;

struct interface_record {
    GUID interface_class;
    PDEVICE_OBJECT pdo;
    bool enabled = false;
};

struct interface_registry {
    std::mutex mutex;
    std::map<PDEVICE_OBJECT, std::u16string> physical_devices;  // instance paths
    std::map<std::u16string, interface_record> interfaces;      // by symbolic link
    std::mutex observers_mutex;                                 // also serialises notifications
    std::map<int, ostrel::kernel::control::interface_observer> observers;
    int next_observer = 1;
};

interface_registry& registry() {
    static auto* instance = new interface_registry;
    return *instance;
}

void notify(const ostrel::kernel::control::interface_event& event) {
    auto& interfaces = registry();
    std::lock_guard lock(interfaces.observers_mutex);
    for (auto& [id, observer] : interfaces.observers) observer(event);
}

std::u16string ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string link_name(const std::u16string& instance_path, const GUID& guid, PUNICODE_STRING reference) {
    std::u16string link = u"\\??\\";
    for (char16_t c : instance_path) link += c == u'\\' ? u'#' : c;
    link += u'#';
    link += ascii(ostrel::kernel::control::guid_text(guid));
    if (reference && reference->Length) {
        link += u'\\';
        link.append(reference->Buffer, reference->Length / sizeof(WCHAR));
    }
    return link;
}

std::u16string from_unicode(PUNICODE_STRING text) {
    if (!text || !text->Buffer) return {};
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

void check_passive(const char* routine, const void* caller) {
    auto& self = current_thread();
    if (self.irql != PASSIVE_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, std::string(routine) + " above PASSIVE_LEVEL",
                  routine, caller);
}

}  // namespace

extern "C" NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    check_passive("IoRegisterDeviceInterface", KERNEL_CALLER());
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    if (ostrel::kernel::detail::consume_fault(ostrel::kernel::detail::fault_point::interface_registration, 0, &failure)) {
        *SymbolicLinkName = {};
        return failure;
    }
    auto& interfaces = registry();
    std::u16string link;
    {
        std::lock_guard lock(interfaces.mutex);
        auto device = interfaces.physical_devices.find(PhysicalDeviceObject);
        if (device == interfaces.physical_devices.end()) {
            interfaces.mutex.unlock();
            violation(ostrel::kernel::control::pnp_detected_fatal_error, invalid_pdo,
                      "registering a device interface on a device that is not a physical device object",
                      "IoRegisterDeviceInterface", KERNEL_CALLER());
        }
        link = link_name(device->second, *InterfaceClassGuid, ReferenceString);
        interfaces.interfaces.try_emplace(link, interface_record{*InterfaceClassGuid, PhysicalDeviceObject, false});
    }
    size_t bytes = link.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kernel_string_tag));
    if (!buffer) {
        *SymbolicLinkName = {};
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, link.data(), bytes);
    buffer[link.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes);
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    check_passive("IoSetDeviceInterfaceState", KERNEL_CALLER());
    std::u16string link = from_unicode(SymbolicLinkName);
    ostrel::kernel::control::interface_event event;
    {
        auto& interfaces = registry();
        std::lock_guard lock(interfaces.mutex);
        auto found = interfaces.interfaces.find(link);
        if (found == interfaces.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (found->second.enabled == static_cast<bool>(Enable))
            return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
        found->second.enabled = Enable;
        event = {found->second.interface_class, link, found->second.pdo, static_cast<bool>(Enable)};
    }
    notify(event);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t length = 0;
    if (SourceString)
        while (SourceString[length]) ++length;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? (length + 1) * sizeof(WCHAR) : 0);
}

extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer) ExFreePoolWithTag(UnicodeString->Buffer, kernel_string_tag);
    *UnicodeString = {};
}

extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const unsigned char*>(Source1);
    auto* b = static_cast<const unsigned char*>(Source2);
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) ++same;
    return same;
}

namespace ostrel::kernel::control {

void register_physical_device(PDEVICE_OBJECT pdo, std::u16string instance_path) {
    auto& interfaces = registry();
    std::lock_guard lock(interfaces.mutex);
    interfaces.physical_devices[pdo] = std::move(instance_path);
}

void unregister_physical_device(PDEVICE_OBJECT pdo) {
    std::vector<interface_event> withdrawn;
    {
        auto& interfaces = registry();
        std::lock_guard lock(interfaces.mutex);
        interfaces.physical_devices.erase(pdo);
        for (auto entry = interfaces.interfaces.begin(); entry != interfaces.interfaces.end();) {
            if (entry->second.pdo != pdo) {
                ++entry;
                continue;
            }
            if (entry->second.enabled) withdrawn.push_back({entry->second.interface_class, entry->first, pdo, false});
            entry = interfaces.interfaces.erase(entry);
        }
    }
    for (const auto& event : withdrawn) notify(event);
}

int add_interface_observer(interface_observer observer) {
    auto& interfaces = registry();
    std::lock_guard lock(interfaces.observers_mutex);
    int id = interfaces.next_observer++;
    interfaces.observers[id] = std::move(observer);
    return id;
}

void remove_interface_observer(int id) {
    auto& interfaces = registry();
    std::lock_guard lock(interfaces.observers_mutex);
    interfaces.observers.erase(id);
}

std::vector<interface_event> enabled_interfaces(const GUID& interface_class) {
    auto& interfaces = registry();
    std::lock_guard lock(interfaces.mutex);
    std::vector<interface_event> list;
    for (const auto& [link, record] : interfaces.interfaces)
        if (record.enabled && std::memcmp(&record.interface_class, &interface_class, sizeof(GUID)) == 0)
            list.push_back({record.interface_class, link, record.pdo, true});
    return list;
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string guid_text(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace ostrel::kernel::control
