/*
 * Decodes RAR header bytes already in memory into the caller's structs, testing lengths before
 * reading. The v4 decoders work at fixed offsets, and the file header decoder builds on the block
 * and packed size ones. The RAR5 decoders move one position through rar5_read_vint, since most
 * fields vary in width. A RAR5 block takes two calls in order: rar5_decode_block_size clears the
 * struct and locates the header, then rar5_decode_block_header fills the rest, including the
 * `fields` offset where rar5_decode_file_header starts.
 */
#include "layout/rar_records.h"

#include "layout/layout_bytes.h"
#include "layout/rar_layout.h"

#include <cstring>

// The marks share six bytes and part at the seventh (0x01 or 0x00), so no input matches both and
// the order of the tests is free.
int rar_mark_version(const unsigned char *p, size_t length) {
    if (length >= RAR5_MARK_SIZE && std::memcmp(p, RAR5_MARK, RAR5_MARK_SIZE) == 0) return RAR_VERSION_5;
    if (length >= RAR4_MARK_SIZE && std::memcmp(p, RAR4_MARK, RAR4_MARK_SIZE) == 0) return RAR_VERSION_4;
    return 0;
}

bool rar_starts_program(const unsigned char *p, size_t length) {
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the E
    // would join \x7f.
    return length >= 4 && ((p[0] == 'M' && p[1] == 'Z') || std::memcmp(p, "\x7f" "ELF", 4) == 0);
}

// ---- RAR v4 --------------------------------------------------------------------

bool rar4_decode_block(const unsigned char *p, size_t length, rar4_block &block) {
    block = rar4_block{};
    if (length < RAR4_BLOCK_SIZE) return false;
    block.crc = le16(p);
    block.type = p[2];
    block.flags = le16(p + 3);
    block.header_size = le16(p + 5);
    if (block.header_size < RAR4_BLOCK_SIZE) return false;
    // Both bounds matter: with HEAD_SIZE 7, the next 4 bytes lie outside the header even when they
    // were given.
    if (length >= RAR4_ADD_SIZE_END && block.header_size >= RAR4_ADD_SIZE_END) {
        block.has_add_size = true;
        block.add_size = le32(p + RAR4_BLOCK_SIZE);
    }
    return true;
}

// HIGH_PACK_SIZE and HIGH_UNP_SIZE follow the 32 bytes of fixed fields.
constexpr size_t RAR4_HIGH_PACK_SIZE_AT = RAR4_FILE_FIXED, RAR4_HIGH_UNP_SIZE_AT = RAR4_FILE_FIXED + 4;

bool rar4_decode_packed_size(const unsigned char *p, size_t length, uint16_t flags, uint64_t *packed_size) {
    const bool large = (flags & RAR4_FILE_LARGE) != 0;
    if (length < (large ? RAR4_FILE_LARGE_FIXED : RAR4_ADD_SIZE_END)) return false;
    *packed_size = le32(p + RAR4_BLOCK_SIZE);
    // The cast precedes the shift because shifting a 32-bit value by 32 is undefined. High half 1
    // and low half 5 give 0x100000005.
    if (large) *packed_size |= static_cast<uint64_t>(le32(p + RAR4_HIGH_PACK_SIZE_AT)) << 32;
    return true;
}

bool rar4_decode_file_header(const unsigned char *p, size_t length, rar4_file_header &file) {
    file = rar4_file_header{};
    // Once the whole header is known to be present, the checks below need only header_size.
    if (!rar4_decode_block(p, length, file.block) || length < file.block.header_size) return false;
    const size_t header_size = file.block.header_size;
    const bool large = (file.block.flags & RAR4_FILE_LARGE) != 0;
    const size_t fixed = large ? RAR4_FILE_LARGE_FIXED : RAR4_FILE_FIXED;
    // This covers the fixed offsets read below and keeps header_size - fixed from wrapping. A
    // 40-byte header without LHD_LARGE leaves at most 8 bytes for the name.
    if (header_size < fixed) return false;
    file.name_size = le16(p + 26);
    if (file.name_size > header_size - fixed) return false;
    if (!rar4_decode_packed_size(p, header_size, file.block.flags, &file.packed_size)) return false;
    file.unpacked_size = le32(p + 11);
    if (large) file.unpacked_size |= static_cast<uint64_t>(le32(p + RAR4_HIGH_UNP_SIZE_AT)) << 32;
    file.host = p[15];
    file.file_crc = le32(p + 16);
    file.time = le32(p + 20);
    file.version = p[24];
    file.method = p[25];
    file.attributes = le32(p + 28);
    // Points into the caller's buffer, with no terminator added: it is valid only as long as that
    // buffer.
    file.name = p + fixed;
    return true;
}

// ---- RAR5 ----------------------------------------------------------------------

bool rar5_read_vint(const unsigned char *p, size_t length, size_t *at, uint64_t *value) {
    uint64_t v = 0;
    for (size_t i = 0; i < RAR5_LONGEST_VINT && *at < length; ++i) {
        const unsigned char c = p[(*at)++];
        v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
        if ((c & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

bool rar5_decode_block_size(const unsigned char *p, size_t length, rar5_block &block) {
    block = rar5_block{};
    if (length < RAR5_HEADER_CRC_SIZE) return false;
    block.crc = le32(p);
    size_t at = RAR5_HEADER_CRC_SIZE;
    if (!rar5_read_vint(p, length, &at, &block.header_size)) return false;
    if (block.header_size == 0 || block.header_size > RAR5_LONGEST_HEADER) return false;
    block.header_offset = at;
    return true;
}

bool rar5_decode_block_header(const unsigned char *h, size_t length, rar5_block &block) {
    size_t at = 0;
    // Only the optional sizes are cleared; resetting the whole block would lose the CRC, header
    // size and offset from rar5_decode_block_size.
    block.extra_size = block.data_size = 0;
    if (!rar5_read_vint(h, length, &at, &block.type) || !rar5_read_vint(h, length, &at, &block.flags)) return false;
    if ((block.flags & RAR5_HAS_EXTRA) != 0 && !rar5_read_vint(h, length, &at, &block.extra_size)) return false;
    if ((block.flags & RAR5_HAS_DATA) != 0 && !rar5_read_vint(h, length, &at, &block.data_size)) return false;
    block.fields = at;
    return true;
}

bool rar5_decode_file_header(const unsigned char *h, size_t length, size_t fields, rar5_file_header &file) {
    file = rar5_file_header{};
    size_t at = fields;
    if (!rar5_read_vint(h, length, &at, &file.file_flags) || !rar5_read_vint(h, length, &at, &file.unpacked_size) ||
        !rar5_read_vint(h, length, &at, &file.attributes))
        return false;
    const bool has_time = (file.file_flags & RAR5_FILE_TIME) != 0, has_crc = (file.file_flags & RAR5_FILE_CRC) != 0;
    const size_t skipped = (has_time ? size_t{4} : 0) + (has_crc ? size_t{4} : 0);
    // One check covers both optional 4-byte fields, 8 bytes when both flags are set.
    if (at > length || skipped > length - at) return false;
    if (has_time) {
        file.mtime = le32(h + at);
        at += 4;
    }
    if (has_crc) {
        file.data_crc = le32(h + at);
        at += 4;
    }
    uint64_t name_length = 0;
    // The name length is compared as 64 bits before it is narrowed to size_t.
    if (!rar5_read_vint(h, length, &at, &file.compression) || !rar5_read_vint(h, length, &at, &file.host) ||
        !rar5_read_vint(h, length, &at, &name_length) || name_length > length - at)
        return false;
    file.name_at = at;
    file.name_length = static_cast<size_t>(name_length);
    return true;
}

rar5_extra_step rar5_next_extra_record(rar5_extra_iterator &records, rar5_extra_record &record) {
    record = rar5_extra_record{};
    if (records.at >= records.end) return rar5_extra_step::end;
    uint64_t size = 0;
    size_t at = records.at;
    // On damage records.at stays put, so another call reports damage again.
    if (!rar5_read_vint(records.h, records.end, &at, &size) || size > records.end - at) return rar5_extra_step::damaged;
    record.end = at + static_cast<size_t>(size);
    // Bounded by the record, not the area: a record of size 0 comes back untyped instead of taking
    // its type from the next one.
    record.typed = rar5_read_vint(records.h, record.end, &at, &record.type);
    record.data = at;
    // Steps by the declared size, however much was read. From 10, a one-byte size of 5 makes the
    // record end at 16.
    records.at = record.end;
    return rar5_extra_step::record;
}

bool rar5_decode_locator(const unsigned char *h, size_t from, size_t to, rar5_locator &locator) {
    locator = rar5_locator{};
    size_t at = from;
    if (!rar5_read_vint(h, to, &at, &locator.flags)) return false;
    // Without the flag the locator is still valid; has_quick_open tells that apart from an offset
    // of 0.
    if ((locator.flags & RAR5_LOCATOR_QUICK_OPEN) == 0) return true;
    if (!rar5_read_vint(h, to, &at, &locator.quick_open_offset)) return false;
    locator.has_quick_open = true;
    return true;
}

bool rar5_decode_quick_open_record(const unsigned char *p, size_t length, uint64_t left,
                                   rar5_quick_open_record &record) {
    record = rar5_quick_open_record{};
    // With left at least length, left - at below cannot wrap.
    if (length < 4 || left < length) return false;
    record.crc = le32(p);
    size_t at = 4;
    uint64_t size = 0;
    // Measured against `left`, since the copy may reach beyond the bytes given. A one-byte size of
    // 30 makes the record 5 + 30 = 35 bytes long.
    if (!rar5_read_vint(p, length, &at, &size) || size > left - at) return false;
    record.length = at + static_cast<size_t>(size);
    // The vints must stay inside both the record and the bytes given, so the nearer end applies.
    const size_t fields_end = record.length < length ? record.length : length;
    if (!rar5_read_vint(p, fields_end, &at, &record.flags) || !rar5_read_vint(p, fields_end, &at, &record.distance) ||
        !rar5_read_vint(p, fields_end, &at, &record.header_size))
        return false;
    record.copy_at = at;
    // The position is at most the record's length here, so the subtraction cannot wrap. The copy
    // may end before the record does.
    return record.header_size <= record.length - at;
}
