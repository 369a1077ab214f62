// How a test's initiator frames the PDUs it sends and checks the ones it
// reads: the basic header, the AHS padded to whole words, the header digest,
// the data segment padded, the data digest; each digest only where it was
// negotiated, and the data digest only after data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "iscsi/crc32c.h"
#include "iscsi/pdu_header.h"

namespace ostrel::iscsi::testing {

// A PDU as read: its basic header and its data segment, unpadded.
struct raw_pdu {
    pdu_header header;
    std::vector<std::uint8_t> data;
};

struct digests {
    bool header = false;
    bool data = false;
};

// Where the parts of a PDU lie, as its basic header announces them.
struct pdu_layout {
    std::size_t ahs = 0;         // AHS bytes after the basic header
    std::size_t data_start = 0;  // past the header digest
    std::size_t data = 0;        // the data segment, unpadded
    std::size_t total = 0;       // with padding and the data digest
};

namespace framing_detail {

// The digest is worked out before `out` grows: `covered` may lie in it.
inline void append_digest(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> covered, bool spoil) {
    std::uint32_t d = crc32c(covered);
    if (spoil) d ^= 1;
    // Digests travel in little-endian order (RFC 7143 11.1, as CRC32C is defined).
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace framing_detail

// The bytes of one PDU with its lengths set; a spoiled digest is one bit off.
inline std::vector<std::uint8_t> frame_pdu(pdu_header h, std::span<const std::uint8_t> data,
                                           std::span<const std::uint8_t> ahs, digests used,
                                           bool spoil_header_digest = false, bool spoil_data_digest = false) {
    h.set(common_fields::total_ahs_length, static_cast<std::uint8_t>(padded_length(ahs.size()) / 4));
    h.set(common_fields::data_segment_length, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> out(h.bytes.begin(), h.bytes.end());
    out.insert(out.end(), ahs.begin(), ahs.end());
    out.resize(basic_header_length + padded_length(ahs.size()), 0);
    if (used.header) framing_detail::append_digest(out, std::span(out), spoil_header_digest);
    if (!data.empty()) {
        const std::size_t data_start = out.size();
        out.insert(out.end(), data.begin(), data.end());
        out.resize(data_start + padded_length(data.size()), 0);
        if (used.data) framing_detail::append_digest(out, std::span(out).subspan(data_start), spoil_data_digest);
    }
    return out;
}

inline pdu_layout layout_of(const pdu_header& h, digests used) {
    pdu_layout l;
    l.ahs = std::size_t{h.get(common_fields::total_ahs_length)} * 4;
    l.data_start = basic_header_length + l.ahs + (used.header ? digest_length : 0);
    l.data = h.get(common_fields::data_segment_length);
    l.total = l.data_start + padded_length(l.data) + (used.data && l.data ? digest_length : 0);
    return l;
}

// Whether the digests a received PDU carries are right: `pdu` holds all
// `layout.total` bytes of it. True where that digest is not in use.
inline bool header_digest_right(std::span<const std::uint8_t> pdu, const pdu_layout& layout, digests used) {
    if (!used.header) return true;
    const std::size_t covered = basic_header_length + layout.ahs;
    return framing_detail::load_le32(&pdu[covered]) == crc32c(pdu.first(covered));
}

inline bool data_digest_right(std::span<const std::uint8_t> pdu, const pdu_layout& layout, digests used) {
    if (!used.data || layout.data == 0) return true;
    const std::size_t padded = padded_length(layout.data);
    return framing_detail::load_le32(&pdu[layout.data_start + padded]) == crc32c(pdu.subspan(layout.data_start, padded));
}

}  // namespace ostrel::iscsi::testing
