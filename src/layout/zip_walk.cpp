#include "layout/zip_walk.h"

#include "layout/entry_path.h"
#include "layout/zip_entry_check.h"
#include "layout/zip_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The entries in local-header order, each checked as it comes: apart from
// the one before, with no record in the bytes between, and a local header
// that agrees with its central directory header. A record in the bytes
// between is only known to be stray once the walk has met every entry in
// order: it could be the local header of an entry that the central
// directory lists later.
struct entry_walk {
    layout_bytes &bytes;
    int64_t directory_start;
    int64_t previous_end;
    bool stray;  // a record lies between two entries
};

layout_refusal walk_entry(entry_walk &walk, central_entry &e) {
    if (e.local_offset < walk.previous_end) return LAYOUT_OVERLAP;
    const int found = layout_bytes_hold_marks(walk.bytes, walk.previous_end, e.local_offset);
    if (found < 0) return LAYOUT_NO_LOCAL_HEADER;
    walk.stray |= found > 0;
    return zip_check_local_header(walk.bytes, e, walk.directory_start, &walk.previous_end);
}

// What the table keeps of an entry.
layout_entry table_entry(const central_entry &e) {
    const uint8_t compared = static_cast<uint8_t>((e.compared ? LAYOUT_NAME_COMPARED : 0) |
                                                  (e.target_compared ? LAYOUT_TARGET_COMPARED : 0));
    layout_entry t;
    t.hash = layout_entry_hash(e.header.name, e.header.name_length, e.target_hash, compared);
    t.name_length = e.header.name_length;
    t.letter = e.type;
    t.compared = compared;
    return t;
}

// What the facts keep of an entry. The reader reads the permission bits
// of a Unix system's external attributes, and makes a mode up for the
// others and for attributes without one.
layout_facts facts_of(const central_entry &e) {
    layout_facts f{};
    f.packed = e.values.compressed_size;
    f.method = e.header.method;
    if ((e.header.flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) != 0) f.flags |= LAYOUT_FACT_ENCRYPTED;
    if (e.reader_host == ZIP_HOST_UNIX && (e.header.external_attributes >> 16) != 0) f.flags |= LAYOUT_FACT_UNIX_MODE;
    return f;
}

// An entry's listing row, when it has one the row can hold.
bool row_of(const central_entry &e, layout_row &row) {
    if (!e.listed || e.values.uncompressed_size > LAYOUT_ROW_LARGEST_SIZE) return false;
    row.size = e.values.uncompressed_size & LAYOUT_ROW_LARGEST_SIZE;
    row.letter = static_cast<unsigned char>(e.type);
    return true;
}

struct walk_order {
    int64_t local_offset;
    int64_t central_at;
};

// Where the central directory lists entries out of local-header order: the
// walk again, in that order (one more pass over the directory), and the
// table in that order.
layout_refusal walk_in_local_order(layout_bytes &directory, entry_walk &walk, const central_directory &cd,
                                   const zip_walk_output &out, size_t count) {
    walk_order *order = static_cast<walk_order *>(std::malloc(count * sizeof(walk_order)));
    if (order == nullptr) return LAYOUT_NO_MEMORY;
    central_entry e;
    int64_t at = cd.end - static_cast<int64_t>(cd.size);
    layout_refusal refusal = LAYOUT_OK;
    for (size_t i = 0; i < count && refusal == LAYOUT_OK; ++i) {
        refusal = zip_read_central_entry(directory, cd, at, e);
        order[i] = walk_order{e.local_offset, at};
        at += static_cast<int64_t>(e.header.length);
    }
    if (refusal == LAYOUT_OK) {
        std::sort(order, order + count, [](const walk_order &a, const walk_order &b) {
            return a.local_offset < b.local_offset;
        });
        walk.previous_end = 0;
        walk.stray = false;
        for (size_t i = 0; i < count && refusal == LAYOUT_OK; ++i) {
            refusal = zip_read_central_entry(directory, cd, order[i].central_at, e);
            if (refusal == LAYOUT_OK) refusal = walk_entry(walk, e);
            if (out.table != nullptr) out.table[i] = table_entry(e);
            if (out.facts != nullptr) out.facts[i] = facts_of(e);
        }
    }
    std::free(order);
    return refusal;
}

// The central directory headers in one pass, the local headers in the same
// pass while they come in the file's order (the common case), in another
// pass otherwise; and the paths the entries reach, in `paths`.
layout_refusal walk_with_paths(layout_bytes &directory, layout_bytes &entries, const central_directory &cd,
                               int64_t end, size_t count, zip_walk_output &out, path_set &paths) {
    const int64_t directory_start = cd.end - static_cast<int64_t>(cd.size);
    entry_walk walk{entries, directory_start, 0, false};
    int64_t at = directory_start;
    central_entry e;
    int64_t previous_offset = -1;
    for (size_t i = 0; i < count; ++i) {
        layout_refusal refusal = zip_read_central_entry(directory, cd, at, e);
        const zip_central_header &h = e.header;
        if (refusal == LAYOUT_OK && out.wanted_at < 0 && out.wanted != nullptr && out.wanted_length == h.name_length &&
            std::memcmp(out.wanted, h.name, h.name_length) == 0)
            out.wanted_at = at;
        if (refusal == LAYOUT_OK && out.in_order && e.local_offset > previous_offset)
            refusal = walk_entry(walk, e);
        else
            out.in_order = false;
        previous_offset = e.local_offset;
        if (refusal != LAYOUT_OK) return refusal;
        if (zip_add_entry_paths(paths, h, e.seen) == PATH_NO_MEMORY) return LAYOUT_NO_MEMORY;
        layout_row row;
        const bool has_row = row_of(e, row);
        out.all_listed &= has_row;
        if (out.rows != nullptr && has_row) out.rows[i] = row;
        if (out.table != nullptr) out.table[i] = table_entry(e);
        if (out.facts != nullptr) out.facts[i] = facts_of(e);
        at += static_cast<int64_t>(h.length);
    }
    if (at != cd.end) return LAYOUT_BAD_DIRECTORY;
    if (!out.in_order) {
        const layout_refusal refusal = walk_in_local_order(directory, walk, cd, out, count);
        if (refusal != LAYOUT_OK) return refusal;
    }
    if (walk.stray) return LAYOUT_STRAY_RECORDS;
    // After the last entry, up to the central directory; the end record's
    // comment and whatever follows it.
    int found = layout_bytes_hold_marks(entries, walk.previous_end, directory_start);
    if (found == 0)
        found = layout_bytes_hold_marks(entries, end + static_cast<int64_t>(ZIP_END_RECORD_SIZE), entries.size);
    if (found < 0) return LAYOUT_READ_FAILED;
    if (found > 0) return LAYOUT_STRAY_RECORDS;
    // Two entries of one path are refused once the rest of the check has
    // found nothing else: its other texts say more of the file.
    const int repeated = path_set_repeated(paths);
    if (repeated == PATH_NO_MEMORY) return LAYOUT_NO_MEMORY;
    return repeated == PATH_TAKEN ? LAYOUT_SAME_PATH : LAYOUT_OK;
}

}  // namespace

layout_refusal zip_walk_entries(layout_bytes &directory, layout_bytes &entries, const central_directory &cd,
                                int64_t end, size_t count, zip_walk_output &out) {
    path_set paths{};
    if (!path_set_init(paths, count)) return LAYOUT_NO_MEMORY;
    out.in_order = true;
    out.all_listed = true;
    out.wanted_at = -1;
    const layout_refusal refusal = walk_with_paths(directory, entries, cd, end, count, out, paths);
    path_set_free(paths);
    return refusal;
}
