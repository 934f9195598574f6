#include "layout/zip_layout.h"

#include "layout/libarchive_model.h"
#include "layout/zip_records.h"
#include "layout/zip_walk.h"

#include <cstdlib>
#include <initializer_list>

namespace {

template <typename T>
bool allocate(T *&table, size_t count) {
    table = static_cast<T *>(std::malloc(count * sizeof(T)));
    return table != nullptr;
}

}  // namespace

layout_refusal zip_layout_check(layout_bytes &bytes, layout_bytes &entries, const zip_end_location &found,
                                const layout_request &request, archive_layout &layout) {
    // Another end record whose comment covers this one comes first: the
    // rest of the check would only see this one's archive.
    if (found.hidden) return LAYOUT_TWO_END_RECORDS;
    central_directory cd;
    const layout_refusal refusal = zip_read_end_records(bytes, found.end, cd);
    if (refusal != LAYOUT_OK) return refusal;
    // Every central directory header takes at least its fixed size.
    if (cd.count > cd.size / ZIP_CENTRAL_RECORD_SIZE) return LAYOUT_BAD_DIRECTORY;
    const size_t count = static_cast<size_t>(cd.count);
    layout.kind = LAYOUT_ZIP;
    layout.count = count;
    layout.directory_start = cd.end - static_cast<int64_t>(cd.size);
    layout.end_record = found.end;
    // The table is made in the first walk when it is asked for; otherwise
    // only if the walk finds that the archive reader must walk the archive
    // after all, in a second walk. The listing rows come from the first
    // walk, and are kept for an archive that turns out complete.
    zip_walk_output out;
    out.wanted = request.wanted;
    out.wanted_length = request.wanted_length;
    if (count > 0 && request.rows && !allocate(layout.rows, count)) return LAYOUT_NO_MEMORY;
    out.rows = layout.rows;
    if (count > 0 && request.facts && !allocate(layout.facts, count)) return LAYOUT_NO_MEMORY;
    out.facts = layout.facts;
    layout.fact_count = layout.facts != nullptr ? count : 0;
    for (const bool with_table : {request.table, true}) {
        if (count > 0 && with_table && !allocate(layout.entries, count)) return LAYOUT_NO_MEMORY;
        out.table = layout.entries;
        const layout_refusal walked = zip_walk_entries(bytes, entries, cd, found.end, count, out);
        if (walked != LAYOUT_OK) return walked;
        layout.complete = out.in_order && out.all_listed &&
                          zip_reader_reads_central_directory(cd.classic_usable, cd.zip64_usable);
        if (with_table || layout.complete) break;
        out.rows = nullptr;
    }
    if (!layout.complete) {
        std::free(layout.rows);
        layout.rows = nullptr;
    }
    layout.wanted_central_offset = layout.complete ? out.wanted_at : -1;
    return LAYOUT_OK;
}

bool zip_listed_name(layout_bytes &bytes, int64_t *cursor, const unsigned char **name, size_t *name_length) {
    zip_central_header h;
    if (zip_read_central_header(bytes, *cursor, bytes.size, h) != ZIP_RECORD_WHOLE) return false;
    *name = h.name;
    *name_length = h.name_length;
    *cursor += static_cast<int64_t>(h.length);
    return true;
}
