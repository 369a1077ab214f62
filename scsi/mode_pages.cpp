// MODE SENSE(6) and MODE SELECT(6) of the Caching and Informational Exceptions
// Control pages (SBC-4, SPC-5). Pages are stored and returned as bytes; no
// setting in them changes how the disk behaves.
#include "scsi/mode_pages.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "engine/vdisk.h"
#include "scsi/sense_codes.h"

namespace {

namespace page_field {
constexpr std::size_t page_code = 0;  // PS and SPF above the code
constexpr std::size_t page_length = 1;
constexpr std::size_t header_size = 2;
constexpr std::uint8_t page_code_mask = 0x3F;
}  // namespace page_field

namespace mode_sense_cdb {
constexpr std::size_t page_code = 2;  // PAGE CONTROL above the code: ignored
}

namespace mode_select_cdb {
constexpr std::size_t parameter_list_length = 4;
}

// Mode parameter header (6).
namespace parameter_header {
constexpr std::size_t mode_data_length = 0;
constexpr std::size_t block_descriptor_length = 3;
constexpr std::size_t size = 4;
}  // namespace parameter_header

// The whole stored page, header included, is its page length plus the header.
constexpr std::uint8_t page_length_of(std::size_t page_size) {
    return static_cast<std::uint8_t>(page_size - page_field::header_size);
}

template <std::size_t n>
std::array<std::uint8_t, n> empty_page(std::uint8_t code) noexcept {
    std::array<std::uint8_t, n> page{};
    page[page_field::page_code] = code;
    page[page_field::page_length] = page_length_of(n);
    return page;
}

}  // namespace

std::array<std::uint8_t, mode_page::caching_size> initial_caching_page() noexcept {
    return empty_page<mode_page::caching_size>(mode_page::caching);
}

std::array<std::uint8_t, mode_page::informational_exceptions_size> initial_iec_page() noexcept {
    return empty_page<mode_page::informational_exceptions_size>(mode_page::informational_exceptions);
}

void vdisk::mode_sense(const byte_vector& cdb, data_buffer& data_in) {
    // Current, changeable, default and saved values are all the stored pages,
    // and no block descriptor is ever returned, whatever DBD says.
    std::span<const std::uint8_t> first, second;
    switch (cdb[mode_sense_cdb::page_code] & page_field::page_code_mask) {
    case mode_page::caching: first = caching_page; break;
    case mode_page::informational_exceptions: first = iec_page; break;
    case mode_page::all_pages:
        first = caching_page;
        second = iec_page;
        break;
    default: throw refusal(sense::unsupported_page);
    }

    const std::size_t size = parameter_header::size + first.size() + second.size();
    data_in.assign(size, 0);
    data_in[parameter_header::mode_data_length] = static_cast<std::uint8_t>(size - 1);
    auto at = std::copy(first.begin(), first.end(), data_in.begin() + parameter_header::size);
    std::copy(second.begin(), second.end(), at);
}

void vdisk::mode_select(const byte_vector& cdb, const data_buffer& data_out) {
    const std::size_t n = data_out.size();
    // An empty parameter list changes nothing, whatever the CDB announces.
    if (n == 0) return;
    if (n < parameter_header::size || n != cdb[mode_select_cdb::parameter_list_length])
        throw refusal(sense::parameter_list_length_error);

    // Block descriptors are skipped by their length; only the first page after
    // them is taken.
    const std::size_t page_at = parameter_header::size + data_out[parameter_header::block_descriptor_length];
    if (n < page_at + page_field::header_size) throw refusal(sense::parameter_list_length_error);

    const std::span<const std::uint8_t> rest(data_out.data() + page_at, n - page_at);
    auto store = [&rest](std::span<std::uint8_t> page) {
        if (rest.size() < page.size() || rest[page_field::page_length] != page_length_of(page.size()))
            throw refusal(sense::parameter_list_length_error);
        // Stored as sent, PS and SPF included: no mask of changeable fields.
        std::copy_n(rest.begin(), page.size(), page.begin());
    };
    switch (rest[page_field::page_code] & page_field::page_code_mask) {
    case mode_page::caching: store(caching_page); break;
    case mode_page::informational_exceptions: store(iec_page); break;
    default: throw refusal(sense::unsupported_page);
    }
}
