// The RAR v4 walk: every block from the marker block to the end of archive
// header, stepped over as the RAR tools (unrar) step over it, and held to
// the lengths by which the archive reader and unar step over it; each file
// header's type and name.
#include "layout/rar_facts.h"
#include "layout/rar_layout.h"
#include "layout/rar_records.h"
#include "layout/rar_walk.h"

#include <cstring>

namespace {

// The data area's length by which the RAR tools step over a block other
// than a file or service header: none for the archive header, comment and
// end of archive header whatever HEAD_FLAGS say, ADD_SIZE for the old
// subblock and recovery record whatever they say, and by LONG_BLOCK for the
// rest.
uint64_t rar_tools_data_size(unsigned type, bool long_block, uint32_t add_size) {
    if (type == RAR4_MAIN || type == RAR4_COMMENT || type == RAR4_END) return 0;
    if (type == RAR4_OLD_SUBBLOCK || type == RAR4_RECOVERY) return add_size;
    return long_block ? add_size : 0;
}

// unar goes by LONG_BLOCK for every block.
uint64_t unar_data_size(bool long_block, uint32_t add_size) { return long_block ? add_size : 0; }

// A file header (not a service header), the `length` bytes of its block at
// p: its type by flags and by attributes, and its name among the paths.
// *readable false where the archive reader fails on it.
layout_refusal check_file(rar_walk &walk, const unsigned char *p, size_t length, bool *readable) {
    rar4_file_header file;
    // The archive reader fails on a header too short for its fields or
    // name (read_header) as on a host it does not read.
    rar_attribute_type by_attributes = rar_attribute_type::file;
    *readable = rar4_decode_file_header(p, length, file) &&
                rar4_reader_entry_type(file.host, file.attributes, &by_attributes);
    if (!*readable) return LAYOUT_OK;
    const uint16_t flags = file.block.flags;
    const bool directory = (flags & RAR4_FILE_WINDOW) == RAR4_FILE_WINDOW;
    if (rar_types_disagree(directory, by_attributes)) return LAYOUT_FLAGS_TYPE_DISAGREES;
    if (walk.facts != nullptr &&
        !rar_facts_add(*walk.facts, file.packed_size, static_cast<uint16_t>(file.method),
                       (flags & RAR4_FILE_PASSWORD) != 0, rar4_host_has_unix_mode(file.host)))
        return LAYOUT_NO_MEMORY;
    return rar4_add_name(walk, file.name, file.name_size, (flags & RAR4_FILE_UNICODE) != 0, directory);
}

}  // namespace

// Stepping over each block as the RAR tools do.
layout_refusal rar4_walk_blocks(layout_bytes &bytes, rar_walk &walk, int64_t at, bool *headers_encrypted) {
    for (;;) {
        const unsigned char *p = layout_bytes_at(bytes, at, RAR4_BLOCK_SIZE);
        rar4_block block;
        if (p == nullptr || !rar4_decode_block(p, RAR4_BLOCK_SIZE, block)) break;
        const unsigned type = block.type;
        const uint16_t flags = block.flags, header_size = block.header_size;
        if (type == RAR4_MARK_BLOCK) {
            // The archive reader steps over a marker block as 7 bytes, and
            // the others over the block it reads as: of 7 bytes, no data.
            if (rar_mark_version(p, RAR4_BLOCK_SIZE) != RAR_VERSION_4) break;
            at += static_cast<int64_t>(RAR4_MARK_SIZE);
            continue;
        }
        if (!rar4_reader_knows_block(type)) break;
        const bool long_block = (flags & RAR4_LONG_BLOCK) != 0;
        const bool file_or_service = type == RAR4_FILE || type == RAR4_SERVICE;
        uint64_t data_size = 0;
        if (file_or_service || type == RAR4_OLD_SUBBLOCK || type == RAR4_RECOVERY || long_block) {
            if (rar4_reader_block_too_short(type, long_block, header_size)) break;
            // An old subblock or recovery record too short for its ADD_SIZE:
            // the RAR tools read it as 0, as the others do.
            if (header_size >= RAR4_ADD_SIZE_END) {
                p = layout_bytes_at(bytes, at, RAR4_ADD_SIZE_END);
                if (p == nullptr || !rar4_decode_block(p, RAR4_ADD_SIZE_END, block)) break;
            }
            if (file_or_service) {
                // Every reader steps over PACK_SIZE. Under LHD_LARGE its high
                // half is read where a header of that flag holds it, also
                // in a header too short for it (which the archive reader
                // fails on).
                const size_t sizes = (flags & RAR4_FILE_LARGE) != 0 ? RAR4_FILE_LARGE_FIXED : RAR4_ADD_SIZE_END;
                p = layout_bytes_at(bytes, at, sizes);
                if (p == nullptr || !rar4_decode_packed_size(p, sizes, flags, &data_size)) break;
            } else {
                data_size = rar_tools_data_size(type, long_block, block.add_size);
                if (rar4_reader_data_size(type, long_block, block.add_size) != data_size ||
                    unar_data_size(long_block, block.add_size) != data_size)
                    return LAYOUT_BLOCKS_READ_OTHERWISE;
            }
        }
        if (type == RAR4_MAIN && (flags & RAR4_MAIN_VOLUME) != 0) return LAYOUT_VOLUME;
        if (type == RAR4_FILE && (flags & RAR4_FILE_SPLIT) != 0) return LAYOUT_VOLUME;
        if (type == RAR4_END && (flags & RAR4_END_NEXT_VOLUME) != 0) return LAYOUT_VOLUME;
        if (type == RAR4_FILE) {
            p = layout_bytes_at(bytes, at, header_size);
            if (p == nullptr) break;
            bool readable = false;
            const layout_refusal result = check_file(walk, p, header_size, &readable);
            if (result != LAYOUT_OK) return result;
            if (!readable) break;
        }
        if (data_size > static_cast<uint64_t>(bytes.size)) break;
        const int64_t next = at + header_size + static_cast<int64_t>(data_size);
        if (type == RAR4_END) return rar_check_after_end(bytes, next);
        if (type == RAR4_MAIN && (flags & RAR4_MAIN_ENCRYPTED_HEADERS) != 0) {
            *headers_encrypted = true;
            break;
        }
        at = next;
    }
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}
