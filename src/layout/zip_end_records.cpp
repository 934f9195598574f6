#include "layout/zip_end_records.h"

#include "layout/zip_records.h"

namespace {

// Where the readers that start from the end look for the end record.
constexpr int64_t END_SEARCH_REACH = static_cast<int64_t>(ZIP_LONGEST_COMMENT + ZIP_END_RECORD_SIZE);
static_assert(END_SEARCH_REACH <= static_cast<int64_t>(LAYOUT_LONGEST_REQUEST), "the search reads once");

bool signature_at(layout_bytes &bytes, uint64_t offset, uint32_t signature) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const unsigned char *p = layout_bytes_at(bytes, static_cast<int64_t>(offset), 4);
    return p != nullptr && zip_signature_is(p, signature);
}

// The Zip64 end of central directory locator right before `end`, and the
// Zip64 end of central directory record right before the locator.
bool locator_before(layout_bytes &bytes, int64_t end, zip64_locator &l) {
    const int64_t at = end - static_cast<int64_t>(ZIP64_LOCATOR_SIZE);
    const unsigned char *p = at >= 0 ? layout_bytes_at(bytes, at, ZIP64_LOCATOR_SIZE) : nullptr;
    return p != nullptr && zip_decode_zip64_locator(p, ZIP64_LOCATOR_SIZE, l);
}

bool zip64_record_at(layout_bytes &bytes, int64_t at, zip64_end_record &r) {
    const unsigned char *p = at >= 0 ? layout_bytes_at(bytes, at, ZIP64_END_RECORD_SIZE) : nullptr;
    return p != nullptr && zip_decode_zip64_end_record(p, ZIP64_END_RECORD_SIZE, r);
}

// The Zip64 records, when a locator stands before the end record: the
// record is looked for where the locator says and right before the
// locator, by different readers, and both must find this one record.
layout_refusal read_zip64_records(layout_bytes &bytes, const zip_end_record &e, int64_t end, central_directory &cd) {
    const bool other_disk = e.disk != 0 || e.directory_disk != 0;
    zip64_locator l;
    if (!locator_before(bytes, end, l)) return other_disk ? LAYOUT_VOLUME : LAYOUT_OK;
    if (l.record_disk != 0 || l.disks > 1) return LAYOUT_VOLUME;
    const int64_t at = end - static_cast<int64_t>(ZIP64_LOCATOR_SIZE + ZIP64_END_RECORD_SIZE);
    zip64_end_record r;
    if (!zip64_record_at(bytes, at, r)) {
        // No record where either way looks: the four bytes are not a
        // locator to any reader (a name in the central directory may end in them).
        if (signature_at(bytes, l.record_offset, ZIP64_END_RECORD_SIGNATURE)) return LAYOUT_ZIP64_DISAGREES;
        return other_disk ? LAYOUT_VOLUME : LAYOUT_OK;
    }
    if (r.disk != 0 || r.directory_disk != 0 || r.disk_entries != r.entries) return LAYOUT_VOLUME;
    if ((e.entries != ZIP_ESCAPE16 && e.entries != r.entries) ||
        (e.directory_size != ZIP_ESCAPE32 && e.directory_size != r.directory_size) ||
        (e.directory_offset != ZIP_ESCAPE32 && e.directory_offset != r.directory_offset))
        return LAYOUT_ZIP64_DISAGREES;
    // A record that says it has another size than 56 bytes is passed over
    // by some readers and read all the same by others: only the classic
    // record's own values then say the same to both.
    const bool all_classic =
        e.entries != ZIP_ESCAPE16 && e.directory_size != ZIP_ESCAPE32 && e.directory_offset != ZIP_ESCAPE32;
    if (r.record_size != ZIP64_END_RECORD_USUAL_SIZE && !all_classic) return LAYOUT_ZIP64_DISAGREES;
    // Readers that follow the locator and readers that look right before it
    // must meet the same record: the locator's offset is shifted as much as
    // the central directory's, and holds no other record.
    if (r.directory_offset > UINT64_MAX - r.directory_size ||
        l.record_offset != r.directory_offset + r.directory_size)
        return LAYOUT_ZIP64_DISAGREES;
    if (l.record_offset != static_cast<uint64_t>(at) &&
        signature_at(bytes, l.record_offset, ZIP64_END_RECORD_SIGNATURE))
        return LAYOUT_ZIP64_DISAGREES;
    cd.count = r.entries;
    cd.size = r.directory_size;
    cd.offset = r.directory_offset;
    cd.end = at;
    cd.zip64_usable = r.record_size == ZIP64_END_RECORD_USUAL_SIZE;
    return LAYOUT_OK;
}

// Readers that look where the end record says before they shift would
// find a directory there too.
layout_refusal place_central_directory(layout_bytes &bytes, central_directory &cd) {
    if (cd.size > static_cast<uint64_t>(cd.end) || cd.offset > static_cast<uint64_t>(cd.end) - cd.size)
        return LAYOUT_BAD_DIRECTORY;
    const int64_t start = cd.end - static_cast<int64_t>(cd.size);
    cd.shift = start - static_cast<int64_t>(cd.offset);
    if (cd.shift > 0 && cd.count > 0 && signature_at(bytes, cd.offset, ZIP_CENTRAL_RECORD_SIGNATURE))
        return LAYOUT_TWO_DIRECTORIES;
    return LAYOUT_OK;
}

}  // namespace

zip_end_location zip_find_end_record(layout_bytes &bytes) {
    zip_end_location found;
    if (bytes.size < static_cast<int64_t>(ZIP_END_RECORD_SIZE)) return found;
    const int64_t from = bytes.size > END_SEARCH_REACH ? bytes.size - END_SEARCH_REACH : 0;
    const unsigned char *p = layout_bytes_at(bytes, from, static_cast<size_t>(bytes.size - from));
    if (p == nullptr) return found;
    zip_end_record e;
    for (int64_t at = bytes.size - static_cast<int64_t>(ZIP_END_RECORD_SIZE); at >= from; --at) {
        if (!zip_decode_end_record(p + (at - from), static_cast<size_t>(bytes.size - at), e)) continue;
        if (found.end < 0) {
            found.end = at;
        } else if (at + static_cast<int64_t>(ZIP_END_RECORD_SIZE) + e.comment_length >=
                   found.end + static_cast<int64_t>(ZIP_END_RECORD_SIZE)) {
            found.hidden = true;
            break;
        }
    }
    return found;
}

bool zip_end_record_leads_somewhere(layout_bytes &bytes, int64_t end) {
    const unsigned char *p = layout_bytes_at(bytes, end, ZIP_END_RECORD_SIZE);
    zip_end_record e;
    if (p == nullptr || !zip_decode_end_record(p, ZIP_END_RECORD_SIZE, e)) return false;
    uint64_t count = e.entries, size = e.directory_size, offset = e.directory_offset;
    int64_t directory_end = end;
    zip64_locator l;
    zip64_end_record r;
    const int64_t record = end - static_cast<int64_t>(ZIP64_LOCATOR_SIZE + ZIP64_END_RECORD_SIZE);
    if (record >= 0 && locator_before(bytes, end, l) && zip64_record_at(bytes, record, r)) {
        count = r.entries;
        size = r.directory_size;
        offset = r.directory_offset;
        directory_end = record;
    }
    if (count == 0 && size == 0) return true;
    const int64_t shifted = size <= static_cast<uint64_t>(directory_end) ? directory_end - static_cast<int64_t>(size)
                                                                        : -1;
    return signature_at(bytes, offset, ZIP_CENTRAL_RECORD_SIGNATURE) ||
           (shifted >= 0 && signature_at(bytes, static_cast<uint64_t>(shifted), ZIP_CENTRAL_RECORD_SIGNATURE));
}

layout_refusal zip_read_end_records(layout_bytes &bytes, int64_t end, central_directory &cd) {
    const unsigned char *p = layout_bytes_at(bytes, end, ZIP_END_RECORD_SIZE);
    zip_end_record e;
    if (p == nullptr || !zip_decode_end_record(p, ZIP_END_RECORD_SIZE, e)) return LAYOUT_BAD_DIRECTORY;
    if ((e.disk != 0 && e.disk != ZIP_ESCAPE16) || (e.directory_disk != 0 && e.directory_disk != ZIP_ESCAPE16) ||
        e.disk_entries != e.entries)
        return LAYOUT_VOLUME;
    cd = central_directory{};
    cd.count = e.entries;
    cd.size = e.directory_size;
    cd.offset = e.directory_offset;
    cd.end = end;
    cd.classic_usable = e.disk == 0 && e.directory_disk == 0 &&
                        static_cast<int64_t>(e.directory_offset) + e.directory_size <= end;
    const layout_refusal refusal = read_zip64_records(bytes, e, end, cd);
    return refusal != LAYOUT_OK ? refusal : place_central_directory(bytes, cd);
}
