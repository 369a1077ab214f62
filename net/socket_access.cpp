/*
 * Limits who can connect to a socket by setting its file's mode and, if others are named, writing
 * a binary access list as an extended attribute. The list is built whole in memory and set in one
 * call. A failure of either step throws, so a normal return means that both took effect.
 */
#include "net/socket_access.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace ostrel::net {
namespace {

// The kernel's layout of an access list in its extended attribute
// (linux/posix_acl_xattr.h): a version word, then entries sorted by tag and,
// within the named users and groups, by id; little-endian.
constexpr char access_list_attribute[] = "system.posix_acl_access";
constexpr std::uint32_t access_list_version = 2;
enum access_tag : std::uint16_t {
    owner_entry = 0x01,
    named_user_entry = 0x02,
    owning_group_entry = 0x04,
    named_group_entry = 0x08,
    mask_entry = 0x10,
    others_entry = 0x20,
};
constexpr std::uint16_t no_rights = 0;
constexpr std::uint16_t read_write = 4 | 2;
// Fills the id of entries that name no particular user or group.
constexpr std::uint32_t no_id = 0xFFFFFFFFu;

struct access_entry {
    std::uint16_t tag;
    std::uint16_t rights;
    std::uint32_t id;
};
// The entries are copied out as one block, so there must be no padding: 2 + 2 + 4 bytes.
static_assert(sizeof(access_entry) == 8);
static_assert(std::endian::native == std::endian::little, "the entries are written as they lie in memory");

// Works on its own copy: {7, 3, 7} becomes {3, 7}, one entry per id in the required order.
template <class Id>
std::vector<Id> sorted_once(std::vector<Id> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<std::uint8_t> access_list(const socket_access& others) {
    // The entries are pushed in rising tag order, which the layout demands; only the ids need
    // sorting.
    std::vector<access_entry> entries{{owner_entry, read_write, no_id}};
    for (uid_t user : sorted_once(others.users)) entries.push_back({named_user_entry, read_write, user});
    entries.push_back({owning_group_entry, no_rights, no_id});
    for (gid_t group : sorted_once(others.groups)) entries.push_back({named_group_entry, read_write, group});
    // The mask caps what named users and groups get, so it must allow both rights.
    entries.push_back({mask_entry, read_write, no_id});
    entries.push_back({others_entry, no_rights, no_id});
    // One admitted user makes five entries: 4 + 5 * 8 = 44 bytes.
    std::vector<std::uint8_t> bytes(sizeof access_list_version + entries.size() * sizeof(access_entry));
    std::memcpy(bytes.data(), &access_list_version, sizeof access_list_version);
    std::memcpy(bytes.data() + sizeof access_list_version, entries.data(), entries.size() * sizeof(access_entry));
    return bytes;
}

}  // namespace

void restrict_socket(const std::string& path, const socket_access& others) {
    // This has to precede the list: on a file that has one, the group bits of chmod set the mask,
    // and 0600 would shut out everyone named.
    if (::chmod(path.c_str(), private_socket_mode) != 0)
        throw std::system_error(errno, std::system_category(), "chmod " + path);
    if (others.empty()) return;
    const std::vector<std::uint8_t> list = access_list(others);
    if (::setxattr(path.c_str(), access_list_attribute, list.data(), list.size(), 0) != 0) {
        const int error = errno;
        throw std::system_error(error, std::system_category(),
                                "cannot let the admitted users and groups connect to " + path +
                                    (error == EOPNOTSUPP ? " (its file system keeps no access lists)" : ""));
    }
}

}  // namespace ostrel::net
