// What the RAR v4 and RAR5 walks (rar4_walk.cpp, rar5_walk.cpp) share: the
// paths of one archive's entries, the entries' names (rar_names.cpp), the
// types their flags and attributes give them, and what may follow the end
// of archive header. rar_layout.cpp finds the mark and runs one walk.
#pragma once

#include "layout/entry_path.h"
#include "layout/layout_bytes.h"
#include "layout/layout_refusal.h"
#include "layout/libarchive_model.h"
#include "layout/rar_records.h"

#include <cstddef>
#include <cstdint>

struct rar_facts;

// What one archive's walk keeps: the paths its entries reach, room to
// decode a RAR v4 name into, and, when asked for, each file header's facts
// (layout/rar_facts.h).
struct rar_walk {
    path_set paths{};
    unsigned char *name = nullptr;  // RAR4_LONGEST_NAME bytes, from the allocator, or nullptr
    rar_facts *facts = nullptr;
};

// Walks the blocks from `at` (after the mark). A walk that cannot go on (a
// cut or damaged header, encrypted headers, a block the archive reader
// fails on) ends without a verdict: the reader reports those. Sets
// *headers_encrypted when it ended at encrypted headers.
layout_refusal rar4_walk_blocks(layout_bytes &bytes, rar_walk &walk, int64_t at, bool *headers_encrypted);
layout_refusal rar5_walk_blocks(layout_bytes &bytes, rar_walk &walk, int64_t at, bool *headers_encrypted);

// The quick open block at `at`, which the main header's locator points at
// (rar5_quick_open.cpp).
layout_refusal rar5_check_quick_open(layout_bytes &bytes, int64_t at);

// A RAR5 block where the walk meets it: where it starts in the file, where
// its header starts, how many of the header's bytes one request may read,
// and the block header itself.
struct rar5_block_at {
    int64_t start = 0;
    int64_t header_start = 0;
    size_t readable = 0;
    rar5_block block;
};

// Reads the block header at `at`; false when it cannot be read or the
// header runs past the file.
bool rar5_read_block(layout_bytes &bytes, int64_t at, rar5_block_at &found);

// After the end of archive header (and any data area it claims): nothing,
// or zeros.
layout_refusal rar_check_after_end(layout_bytes &bytes, int64_t end);

// The RAR tools and unar take an entry for a directory by its header's
// flags and for a file otherwise (a link by a Unix mode too); the archive
// reader goes by the attributes alone. A socket, device or FIFO is a
// special file to the archive reader and a file to the others.
inline bool rar_types_disagree(bool directory_flag, rar_attribute_type by_attributes) {
    if (by_attributes == rar_attribute_type::other) return true;
    return directory_flag != (by_attributes == rar_attribute_type::directory);
}

// A RAR v4 file header's name field among the paths, as the RAR tools and
// unar read it (rar4_decode_name): LAYOUT_OK or LAYOUT_NO_MEMORY.
layout_refusal rar4_add_name(rar_walk &walk, const unsigned char *field, size_t length, bool unicode,
                             bool directory);

// A RAR5 file header's name (UTF-8): a NUL byte or a backslash in it
// refuses the archive; otherwise it goes among the paths.
layout_refusal rar5_add_name(rar_walk &walk, const unsigned char *name, size_t length, bool directory);
