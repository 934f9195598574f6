// Finds the RAR mark and runs the walk of its version (rar4_walk.cpp,
// rar5_walk.cpp) over the archive; then two entries of one path.
#include "layout/rar_layout.h"

#include "layout/rar_records.h"
#include "layout/rar_walk.h"

#include <cstdlib>

namespace {

// A self-extractor's stub is searched this far for the mark.
constexpr int64_t STUB_SEARCH_REACH = 1048576;
constexpr size_t STUB_SEARCH_PIECE = 65536;

}  // namespace

// Zero bytes after the end are accepted, and a single nonzero one refuses the archive; an end at
// or past the file's size leaves nothing to read.
layout_refusal rar_check_after_end(layout_bytes &bytes, int64_t end) {
    if (end >= bytes.size) return LAYOUT_OK;
    const int found = layout_bytes_hold_nonzero(bytes, end, bytes.size);
    if (found < 0) return LAYOUT_READ_FAILED;
    return found > 0 ? LAYOUT_DATA_AFTER_END : LAYOUT_OK;
}

int64_t rar_find_mark(layout_bytes &bytes, int *version) {
    const size_t head = bytes.size < 8 ? static_cast<size_t>(bytes.size) : 8;
    const unsigned char *p = layout_bytes_at(bytes, 0, head);
    if (p == nullptr || head < RAR4_MARK_SIZE) return -1;
    *version = rar_mark_version(p, head);
    if (*version != 0) return 0;
    // Self-extractors: the archive follows a Windows or ELF program.
    if (!rar_starts_program(p, head)) return -1;
    const int64_t reach = bytes.size < STUB_SEARCH_REACH ? bytes.size : STUB_SEARCH_REACH;
    for (int64_t from = 0; from < reach; from += static_cast<int64_t>(STUB_SEARCH_PIECE)) {
        const int64_t left = bytes.size - from;
        // Each read runs RAR5_MARK_SIZE bytes into the next piece, so a mark that starts at a
        // piece's last byte, such as offset 65535, is still seen whole.
        const size_t length = left < static_cast<int64_t>(STUB_SEARCH_PIECE + RAR5_MARK_SIZE)
                                  ? static_cast<size_t>(left)
                                  : STUB_SEARCH_PIECE + RAR5_MARK_SIZE;
        const unsigned char *q = layout_bytes_at(bytes, from, length);
        if (q == nullptr) return -1;
        // Starts in the overlap are left to the next piece, which also keeps the last start tried
        // below STUB_SEARCH_REACH.
        for (size_t i = 0; i < length && i < STUB_SEARCH_PIECE; ++i) {
            if (q[i] != 'R') continue;
            *version = rar_mark_version(q + i, length - i);
            if (*version != 0) return from + static_cast<int64_t>(i);
        }
    }
    return -1;
}

// The facts stay the caller's to free, even on a refusal, when those gathered before it remain in
// the list.
layout_refusal rar_layout_check(layout_bytes &bytes, int64_t mark, int version, bool *headers_encrypted,
                                rar_facts *facts) {
    rar_walk walk{};
    walk.facts = facts;
    if (!path_set_init(walk.paths, 64)) {
        path_set_free(walk.paths);
        return LAYOUT_NO_MEMORY;
    }
    // Stays as it is when the name buffer below cannot be had, so that failure still passes
    // through the common cleanup.
    layout_refusal result = LAYOUT_NO_MEMORY;
    if (version == RAR_VERSION_5) {
        result = rar5_walk_blocks(bytes, walk, mark + static_cast<int64_t>(RAR5_MARK_SIZE), headers_encrypted);
    } else {
        // Only the v4 walk decodes names into a buffer, at most 3 * 65535 = 196605 bytes; for RAR5
        // the pointer stays null, which free accepts.
        walk.name = static_cast<unsigned char *>(std::malloc(RAR4_LONGEST_NAME));
        if (walk.name != nullptr)
            result = rar4_walk_blocks(bytes, walk, mark + static_cast<int64_t>(RAR4_MARK_SIZE), headers_encrypted);
    }
    // Two entries of one path, once the walk has found nothing else.
    if (result == LAYOUT_OK) {
        // This also covers walks that stopped early with LAYOUT_OK, as at encrypted headers; the
        // paths added up to there are compared.
        const int repeated = path_set_repeated(walk.paths);
        if (repeated == PATH_NO_MEMORY) result = LAYOUT_NO_MEMORY;
        if (repeated == PATH_TAKEN) result = LAYOUT_SAME_PATH;
    }
    std::free(walk.name);
    path_set_free(walk.paths);
    return result;
}
