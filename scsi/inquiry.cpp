// INQUIRY: the standard data and the vital product data pages (SPC-5).
// Every response is constant and built whole; the allocation length is the
// driver's business.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/vdisk.h"
#include "scsi/big_endian.h"
#include "scsi/device_identity.h"
#include "scsi/sense_codes.h"

namespace {

// PERIPHERAL QUALIFIER 0 (connected), PERIPHERAL DEVICE TYPE 0 (direct access).
constexpr std::uint8_t direct_access_block_device = 0x00;

namespace inquiry_cdb {
constexpr std::size_t flags = 1;
constexpr std::uint8_t evpd = 0x01;
constexpr std::size_t page_code = 2;
}  // namespace inquiry_cdb

namespace standard_data {
constexpr std::size_t peripheral = 0;
constexpr std::size_t removable = 1;
constexpr std::size_t version = 2;
constexpr std::size_t response_format = 3;
constexpr std::size_t additional_length = 4;
constexpr std::size_t command_queuing = 7;
constexpr std::size_t vendor = 8;
constexpr std::size_t product = 16;
constexpr std::size_t revision = 32;
constexpr std::size_t size = 36;
constexpr std::size_t bytes_before_additional = additional_length + 1;

constexpr std::uint8_t rmb = 0x80;
constexpr std::uint8_t spc5 = 0x07;
constexpr std::uint8_t hisup = 0x10;
constexpr std::uint8_t response_data_format_2 = 0x02;
constexpr std::uint8_t cmdque = 0x02;
}  // namespace standard_data

namespace vpd {
constexpr std::size_t peripheral = 0;
constexpr std::size_t page_code = 1;
constexpr std::size_t page_length = 2;  // 16 bits
constexpr std::size_t header_size = 4;

constexpr std::uint8_t supported_pages = 0x00;
constexpr std::uint8_t unit_serial_number = 0x80;
constexpr std::uint8_t device_identification = 0x83;
constexpr std::uint8_t media_serial_number = 0x84;
constexpr std::uint8_t extended_inquiry_data = 0x86;

constexpr std::array<std::uint8_t, 5> served = {supported_pages, unit_serial_number, device_identification,
                                                media_serial_number, extended_inquiry_data};

constexpr std::size_t extended_inquiry_data_size = 64;
}  // namespace vpd

// A designation descriptor of the Device Identification page (SPC-5).
namespace designator {
constexpr std::size_t code_set = 0;  // PROTOCOL IDENTIFIER 0 in the high nibble
constexpr std::size_t type = 1;      // PIV 0, ASSOCIATION 0 (logical unit) above the type
constexpr std::size_t length = 3;
constexpr std::size_t header_size = 4;

constexpr std::uint8_t binary = 0x1;
constexpr std::uint8_t ascii = 0x2;
constexpr std::uint8_t t10_vendor_id = 0x1;
constexpr std::uint8_t eui64 = 0x2;
}  // namespace designator

data_buffer standard_inquiry_data() {
    data_buffer data(standard_data::size, 0);
    data[standard_data::peripheral] = direct_access_block_device;
    data[standard_data::removable] = standard_data::rmb;
    data[standard_data::version] = standard_data::spc5;
    data[standard_data::response_format] = standard_data::hisup | standard_data::response_data_format_2;
    data[standard_data::additional_length] = standard_data::size - standard_data::bytes_before_additional;
    data[standard_data::command_queuing] = standard_data::cmdque;
    big_endian::write_text(data, standard_data::vendor, device_identity::vendor);
    big_endian::write_text(data, standard_data::product, device_identity::product);
    big_endian::write_text(data, standard_data::revision, device_identity::revision);
    return data;
}

// A zeroed page of `size` bytes with its four-byte header filled in.
data_buffer vpd_page(std::uint8_t page_code, std::size_t size) {
    data_buffer page(size, 0);
    page[vpd::peripheral] = direct_access_block_device;
    page[vpd::page_code] = page_code;
    big_endian::write16(page, vpd::page_length, static_cast<std::uint16_t>(size - vpd::header_size));
    return page;
}

data_buffer supported_pages_page() {
    data_buffer page = vpd_page(vpd::supported_pages, vpd::header_size + vpd::served.size());
    big_endian::write_bytes(page, vpd::header_size, vpd::served);
    return page;
}

data_buffer unit_serial_number_page() {
    data_buffer page = vpd_page(vpd::unit_serial_number, vpd::header_size + device_identity::unit_serial_number.size());
    big_endian::write_text(page, vpd::header_size, device_identity::unit_serial_number);
    return page;
}

void write_designator_header(std::span<std::uint8_t> page, std::size_t at, std::uint8_t code_set, std::uint8_t type,
                             std::size_t length) {
    page[at + designator::code_set] = code_set;
    page[at + designator::type] = type;
    page[at + designator::length] = static_cast<std::uint8_t>(length);
}

// Two designators of the logical unit: T10 vendor ID based (vendor, then
// product and unit serial number as the vendor-specific part) and EUI-64.
data_buffer device_identification_page() {
    constexpr std::size_t t10_at = vpd::header_size;
    constexpr std::size_t t10_length =
        device_identity::vendor.size() + device_identity::product.size() + device_identity::unit_serial_number.size();
    constexpr std::size_t eui64_at = t10_at + designator::header_size + t10_length;
    constexpr std::size_t eui64_length = device_identity::eui64.size();
    constexpr std::size_t size = eui64_at + designator::header_size + eui64_length;

    data_buffer page = vpd_page(vpd::device_identification, size);

    write_designator_header(page, t10_at, designator::ascii, designator::t10_vendor_id, t10_length);
    std::size_t at = t10_at + designator::header_size;
    big_endian::write_text(page, at, device_identity::vendor);
    at += device_identity::vendor.size();
    big_endian::write_text(page, at, device_identity::product);
    at += device_identity::product.size();
    big_endian::write_text(page, at, device_identity::unit_serial_number);

    write_designator_header(page, eui64_at, designator::binary, designator::eui64, eui64_length);
    big_endian::write_bytes(page, eui64_at + designator::header_size, device_identity::eui64);
    return page;
}

data_buffer media_serial_number_page() {
    data_buffer page =
        vpd_page(vpd::media_serial_number, vpd::header_size + device_identity::media_serial_number.size());
    big_endian::write_text(page, vpd::header_size, device_identity::media_serial_number);
    return page;
}

// Every field zero: no protection, task attribute, write uncorrectable or
// cache control capability is claimed.
data_buffer extended_inquiry_data_page() {
    return vpd_page(vpd::extended_inquiry_data, vpd::extended_inquiry_data_size);
}

}  // namespace

void vdisk::inquiry(const byte_vector& cdb, data_buffer& data_in) {
    const std::uint8_t page_code = cdb[inquiry_cdb::page_code];
    if ((cdb[inquiry_cdb::flags] & inquiry_cdb::evpd) == 0) {
        if (page_code != 0) throw refusal(sense::invalid_field_in_cdb);
        data_in = standard_inquiry_data();
        return;
    }
    switch (page_code) {
    case vpd::supported_pages: data_in = supported_pages_page(); break;
    case vpd::unit_serial_number: data_in = unit_serial_number_page(); break;
    case vpd::device_identification: data_in = device_identification_page(); break;
    case vpd::media_serial_number: data_in = media_serial_number_page(); break;
    case vpd::extended_inquiry_data: data_in = extended_inquiry_data_page(); break;
    default: throw refusal(sense::unsupported_page);
    }
}
