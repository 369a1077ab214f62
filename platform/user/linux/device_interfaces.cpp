// CM_Get_Device_Interface_List_SizeW and CM_Get_Device_Interface_ListW.
//
// The device interfaces of a class are the Unix sockets in
// $OSTREL_DEVICE_DIR/{class-guid}/ (default /run/ostrel), the GUID in lower
// case within braces. An interface is present while a live process listens
// on its socket: a port host removes its sockets when it stops, but one that
// crashed leaves them behind, and those are not present. Whether a socket is
// listened on is read from /proc/net/unix, without connecting to it.
// Interfaces are listed in byte order of their names, so the order is stable.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/wide_text.h"

using namespace ostrel::user;

namespace {

constexpr const char* default_device_dir = "/run/ostrel";
constexpr unsigned long accepting_connections = 0x00010000;  // __SO_ACCEPTCON in /proc/net/unix's Flags

std::string class_directory(const GUID& guid) {
    const char* configured = std::getenv("OSTREL_DEVICE_DIR");
    std::string base = configured != nullptr && configured[0] != '\0' ? configured : default_device_dir;
    char name[40];
    std::snprintf(name, sizeof name, "{%08" PRIx32 "-%04" PRIx16 "-%04" PRIx16 "-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return base + "/" + name;
}

// The paths of every Unix socket some process listens on.
std::set<std::string> listening_socket_paths() {
    std::set<std::string> paths;
    FILE* table = std::fopen("/proc/net/unix", "re");
    if (table == nullptr) return paths;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, table);  // the heading
    while ((length = getline(&line, &capacity, table)) > 0) {
        if (line[length - 1] == '\n') line[--length] = '\0';
        unsigned long references, protocol, flags, type, state, inode;
        int path_at = 0;
        // Num: RefCount Protocol Flags Type St Inode Path
        if (std::sscanf(line, "%*[^:]: %lx %lx %lx %lx %lx %lu %n", &references, &protocol, &flags, &type, &state,
                        &inode, &path_at) < 6 ||
            path_at == 0 || path_at >= length)
            continue;
        if ((flags & accepting_connections) != 0) paths.insert(line + path_at);
    }
    std::free(line);
    std::fclose(table);
    return paths;
}

// The interface paths of the class, sorted; only present ones unless `all`.
std::vector<std::string> interface_paths(const GUID& guid, bool all) {
    std::vector<std::string> found;
    const std::string directory = class_directory(guid);
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        std::string path = directory + "/" + entry->d_name;
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) names.push_back(entry->d_name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());

    std::set<std::string> listening;
    std::string canonical_directory;
    if (!all) {
        listening = listening_socket_paths();
        // The host may have bound the socket under another spelling of the
        // same directory.
        if (char* resolved = realpath(directory.c_str(), nullptr)) {
            canonical_directory = resolved;
            std::free(resolved);
        }
    }
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        if (all || listening.count(path) != 0 ||
            (!canonical_directory.empty() && listening.count(canonical_directory + "/" + name) != 0))
            found.push_back(std::move(path));
    }
    return found;
}

// The multi-string: each path and its terminator, then an empty string.
std::wstring multi_string(const std::vector<std::string>& paths) {
    std::wstring list;
    for (const std::string& path : paths) {
        list += wide_from_bytes(path);
        list.push_back(L'\0');
    }
    list.push_back(L'\0');
    return list;
}

CONFIGRET check_arguments(LPGUID guid, DEVINSTID_W device, ULONG flags) {
    if (guid == nullptr) return CR_INVALID_POINTER;
    if ((flags & ~ULONG{CM_GET_DEVICE_INTERFACE_LIST_BITS}) != 0) return CR_INVALID_FLAG;
    // Interfaces here belong to no device instance the layer could name.
    if (device != nullptr && device[0] != L'\0') return CR_INVALID_DEVICE_ID;
    return CR_SUCCESS;
}

}  // namespace

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    ULONG ulFlags) {
    if (auto result = injected_fault(ostrel::user::fault::call::CM_Get_Device_Interface_List_SizeW)) return *result;
    if (pulLen == nullptr) return CR_INVALID_POINTER;
    if (CONFIGRET invalid = check_arguments(InterfaceClassGuid, pDeviceID, ulFlags); invalid != CR_SUCCESS)
        return invalid;
    const bool all = (ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0;
    *pulLen = static_cast<ULONG>(multi_string(interface_paths(*InterfaceClassGuid, all)).size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                               ULONG BufferLen, ULONG ulFlags) {
    if (auto result = injected_fault(ostrel::user::fault::call::CM_Get_Device_Interface_ListW)) return *result;
    if (Buffer == nullptr) return CR_INVALID_POINTER;
    if (CONFIGRET invalid = check_arguments(InterfaceClassGuid, pDeviceID, ulFlags); invalid != CR_SUCCESS)
        return invalid;
    const bool all = (ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0;
    std::wstring list = multi_string(interface_paths(*InterfaceClassGuid, all));
    if (BufferLen < list.size()) return CR_BUFFER_SMALL;
    std::wmemcpy(Buffer, list.data(), list.size());
    return CR_SUCCESS;
}
