// The RAR5 walk: every block from the main header to the end of archive
// header, by header size and data size as every reader steps over them;
// volumes, the quick open block the main header's locator record points
// at, and each file header's type and name.
#include "layout/rar_facts.h"
#include "layout/rar_records.h"
#include "layout/rar_walk.h"

namespace {

// The main header's extra area h[from, to): the quick open offset of its
// locator record (from the main header block's start), or 0.
uint64_t quick_open_offset(const unsigned char *h, size_t from, size_t to) {
    rar5_extra_iterator records{};
    records.h = h;
    records.at = from;
    records.end = to;
    rar5_extra_record record;
    rar5_extra_step step = rar5_extra_step::end;
    while ((step = rar5_next_extra_record(records, record)) == rar5_extra_step::record) {
        rar5_locator locator;
        if (record.typed && record.type == RAR5_MAIN_LOCATOR &&
            rar5_decode_locator(h, record.data, record.end, locator) && locator.has_quick_open)
            return locator.quick_open_offset;
    }
    return 0;
}

// A file header, the first `length` bytes of its header at h (its data area
// `data_size` bytes): its type by flags and by attributes, and its name.
// *readable false where the archive reader fails on the header.
layout_refusal check_file(rar_walk &walk, const unsigned char *h, size_t length, size_t fields, uint64_t data_size,
                          bool *readable) {
    rar5_file_header file;
    rar_attribute_type by_attributes = rar_attribute_type::file;
    *readable = rar5_decode_file_header(h, length, fields, file) && rar5_reader_takes_name(file.name_length) &&
                rar5_reader_entry_type(file.host, static_cast<uint32_t>(file.attributes), &by_attributes);
    if (!*readable) return LAYOUT_OK;
    const bool directory = (file.file_flags & RAR5_FILE_DIRECTORY) != 0;
    if (file.attributes > UINT32_MAX || rar_types_disagree(directory, by_attributes))
        return LAYOUT_FLAGS_TYPE_DISAGREES;
    if (walk.facts != nullptr && !rar_facts_add(*walk.facts, data_size, rar5_method(file.compression), false,
                                                file.host == RAR5_HOST_UNIX))
        return LAYOUT_NO_MEMORY;
    return rar5_add_name(walk, h + file.name_at, file.name_length, directory);
}

}  // namespace

bool rar5_read_block(layout_bytes &bytes, int64_t at, rar5_block_at &found) {
    found = rar5_block_at{};
    const int64_t left = bytes.size - at;
    if (at < 0 || left <= static_cast<int64_t>(RAR5_HEADER_CRC_SIZE)) return false;
    const size_t lead = left < static_cast<int64_t>(RAR5_BLOCK_LEAD_SIZE) ? static_cast<size_t>(left)
                                                                           : RAR5_BLOCK_LEAD_SIZE;
    const unsigned char *p = layout_bytes_at(bytes, at, lead);
    if (p == nullptr || !rar5_decode_block_size(p, lead, found.block)) return false;
    found.start = at;
    found.header_start = at + static_cast<int64_t>(found.block.header_offset);
    if (static_cast<int64_t>(found.block.header_size) > bytes.size - found.header_start) return false;
    const size_t length = static_cast<size_t>(found.block.header_size);
    found.readable = length < LAYOUT_LONGEST_REQUEST ? length : LAYOUT_LONGEST_REQUEST;
    const unsigned char *h = layout_bytes_at(bytes, found.header_start, found.readable);
    return h != nullptr && rar5_decode_block_header(h, found.readable, found.block);
}

layout_refusal rar5_walk_blocks(layout_bytes &bytes, rar_walk &walk, int64_t at, bool *headers_encrypted) {
    for (;;) {
        rar5_block_at found;
        if (!rar5_read_block(bytes, at, found)) break;
        const rar5_block &block = found.block;
        if (block.type == RAR5_ENCRYPTION) {
            *headers_encrypted = true;
            break;
        }
        const uint64_t type = block.type, flags = block.flags;
        if ((type == RAR5_FILE || type == RAR5_SERVICE) && (flags & RAR5_SPLIT) != 0) return LAYOUT_VOLUME;
        const size_t length = static_cast<size_t>(block.header_size), readable = found.readable;
        const unsigned char *h = layout_bytes_at(bytes, found.header_start, readable);
        if (h == nullptr) break;
        // The main header's archive flags and the end of archive flags: one
        // vint each.
        size_t flags_at = block.fields;
        uint64_t archive_flags = 0;
        if ((type == RAR5_MAIN || type == RAR5_END) && rar5_read_vint(h, readable, &flags_at, &archive_flags)) {
            if (type == RAR5_MAIN && (archive_flags & RAR5_MAIN_VOLUME) != 0) return LAYOUT_VOLUME;
            if (type == RAR5_END && (archive_flags & RAR5_END_NEXT_VOLUME) != 0) return LAYOUT_VOLUME;
        }
        if (type == RAR5_MAIN && block.extra_size > 0 && block.extra_size <= length - block.fields &&
            length <= readable) {
            const uint64_t offset = quick_open_offset(h, length - static_cast<size_t>(block.extra_size), length);
            if (offset > 0 && offset <= static_cast<uint64_t>(bytes.size - found.start)) {
                const layout_refusal result = rar5_check_quick_open(bytes, found.start + static_cast<int64_t>(offset));
                if (result != LAYOUT_OK) return result;
            }
        }
        if (type == RAR5_FILE) {
            // The quick open check may have read elsewhere since.
            h = layout_bytes_at(bytes, found.header_start, readable);
            if (h == nullptr) break;
            bool file_readable = false;
            const layout_refusal result = check_file(walk, h, readable, block.fields, block.data_size, &file_readable);
            if (result != LAYOUT_OK) return result;
            if (!file_readable) break;
        }
        const int64_t header_end = found.header_start + static_cast<int64_t>(length);
        // No reader reads an end of archive header's data area: what it
        // covers comes after the archive.
        if (type == RAR5_END) return rar_check_after_end(bytes, header_end);
        if (block.data_size > static_cast<uint64_t>(bytes.size - header_end)) break;
        at = header_end + static_cast<int64_t>(block.data_size);
    }
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}
