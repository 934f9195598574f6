/*
 * Turns raw bytes into ZIP record structs at fixed little-endian offsets, comparing sizes before
 * each read. The plain decoders work on bytes the caller already holds, while the two header
 * readers fetch their own through layout_bytes, in two requests because the full length is known
 * only from the fixed part. The extra field functions then replace or supplement what a header
 * says. No state is kept between calls; name and extra pointers refer to the bytes handed out, not
 * to copies.
 */
#include "layout/zip_records.h"

bool zip_decode_end_record(const unsigned char *p, size_t available, zip_end_record &r) {
    if (available < ZIP_END_RECORD_SIZE || !zip_signature_is(p, ZIP_END_RECORD_SIGNATURE)) return false;
    r.disk = le16(p + 4);
    r.directory_disk = le16(p + 6);
    r.disk_entries = le16(p + 8);
    r.entries = le16(p + 10);
    r.directory_size = le32(p + 12);
    r.directory_offset = le32(p + 16);
    r.comment_length = le16(p + 20);
    return true;
}

bool zip_decode_zip64_locator(const unsigned char *p, size_t available, zip64_locator &l) {
    if (available < ZIP64_LOCATOR_SIZE || !zip_signature_is(p, ZIP64_LOCATOR_SIGNATURE)) return false;
    l.record_disk = le32(p + 4);
    l.record_offset = le64(p + 8);
    l.disks = le32(p + 16);
    return true;
}

// Bytes 12 to 15 of the record are skipped. On false, `r` is left as it was.
bool zip_decode_zip64_end_record(const unsigned char *p, size_t available, zip64_end_record &r) {
    if (available < ZIP64_END_RECORD_SIZE || !zip_signature_is(p, ZIP64_END_RECORD_SIGNATURE)) return false;
    r.record_size = le64(p + 4);
    r.disk = le32(p + 16);
    r.directory_disk = le32(p + 20);
    r.disk_entries = le64(p + 24);
    r.entries = le64(p + 32);
    r.directory_size = le64(p + 40);
    r.directory_offset = le64(p + 48);
    return true;
}

zip_record_status zip_read_central_header(layout_bytes &bytes, int64_t at, int64_t limit, zip_central_header &h) {
    // Testing `at > limit` first keeps the remaining length from going negative.
    if (at > limit || limit - at < static_cast<int64_t>(ZIP_CENTRAL_RECORD_SIZE)) return ZIP_RECORD_ABSENT;
    const unsigned char *p = layout_bytes_at(bytes, at, ZIP_CENTRAL_RECORD_SIZE);
    if (p == nullptr) return ZIP_RECORD_ABSENT;
    const zip_record_status fixed = zip_decode_central_header(p, ZIP_CENTRAL_RECORD_SIZE, h);
    // A header of exactly 46 bytes is whole already and returns here. One whose declared length
    // passes `limit` returns as cut: its numbers are usable, but name and extra must not be read.
    if (fixed != ZIP_RECORD_CUT || static_cast<int64_t>(h.length) > limit - at) return fixed;
    // The whole record, read again: its fixed part is decoded already.
    p = layout_bytes_at(bytes, at, h.length);
    if (p == nullptr) return ZIP_RECORD_CUT;
    // The second request may return another address, so the pointers set by the decoder are
    // replaced.
    h.name = p + ZIP_CENTRAL_RECORD_SIZE;
    h.extra = h.name + h.name_length;
    return ZIP_RECORD_WHOLE;
}

zip_record_status zip_read_local_header(layout_bytes &bytes, int64_t at, zip_local_header &h) {
    const unsigned char *p = layout_bytes_at(bytes, at, ZIP_LOCAL_HEADER_SIZE);
    if (p == nullptr) return ZIP_RECORD_ABSENT;
    const zip_record_status fixed = zip_decode_local_header(p, ZIP_LOCAL_HEADER_SIZE, h);
    if (fixed != ZIP_RECORD_CUT) return fixed;
    p = layout_bytes_at(bytes, at, h.length);
    if (p == nullptr) return ZIP_RECORD_CUT;
    h.name = p + ZIP_LOCAL_HEADER_SIZE;
    h.extra = h.name + h.name_length;
    return ZIP_RECORD_WHOLE;
}

bool zip_decode_data_descriptor(const unsigned char *p, size_t available, bool signed_, size_t width,
                                zip_data_descriptor &d) {
    const size_t start = signed_ ? 4 : 0;
    // Gives 12 or 16 bytes for width 4, and 20 or 24 for width 8, without or with the signature.
    // It is set even when the function then returns false.
    d.length = start + 4 + 2 * width;
    if (available < d.length || (width != 4 && width != 8)) return false;
    if (signed_ && !zip_signature_is(p, ZIP_DESCRIPTOR_SIGNATURE)) return false;
    p += start;
    d.crc = le32(p);
    d.compressed_size = width == 4 ? le32(p + 4) : le64(p + 4);
    d.uncompressed_size = width == 4 ? le32(p + 8) : le64(p + 12);
    return true;
}

bool zip_take_zip64(const unsigned char *extra, size_t extra_length, zip64_values &v, bool local_offset_escaped,
                    bool disk_escaped) {
    // Both tests come before anything is overwritten, since a value taken from the field may
    // itself equal the escape.
    const bool usize_escaped = v.uncompressed_size == ZIP_ESCAPE32;
    const bool csize_escaped = v.compressed_size == ZIP_ESCAPE32;
    if (!usize_escaped && !csize_escaped && !local_offset_escaped && !disk_escaped) return true;
    zip_extra_fields fields{extra, extra_length};
    zip_extra_field f;
    while (zip_next_extra_field(fields, f)) {
        if (f.id != ZIP_EXTRA_ZIP64) continue;
        size_t at = 0;
        // Values are packed with no gaps for those not escaped: with only the uncompressed size
        // and local offset escaped, they sit at 0 and 8. On a short field, values taken earlier
        // stay changed in `v`.
        const auto take64 = [&](uint64_t &value) {
            if (f.size - at < 8) return false;
            value = le64(f.data + at);
            at += 8;
            return true;
        };
        if (usize_escaped && !take64(v.uncompressed_size)) return false;
        if (csize_escaped && !take64(v.compressed_size)) return false;
        if (local_offset_escaped && !take64(v.local_offset)) return false;
        if (disk_escaped) {
            if (f.size - at < 4) return false;
            v.disk = le32(f.data + at);
        }
        // Later Zip64 fields are ignored, as are surplus bytes in this one.
        return true;
    }
    return false;
}

bool zip_decode_xl_field(const zip_extra_field &field, zip_xl_field &x) {
    if (field.id != ZIP_EXTRA_ATTRIBUTES || field.size < 1) return false;
    x = zip_xl_field{};
    const unsigned bitmap = field.data[0];
    size_t at = 1;
    // Skips the bitmap's continuation bytes: 0x87 then 0x00 puts the values at offset 2. Only the
    // first byte's bits are used below.
    for (unsigned last = bitmap; (last & 0x80U) != 0 && at < field.size; ++at) last = field.data[at];
    if ((bitmap & 1U) != 0) {
        // Values follow one another, so once one does not fit, those after it have no position
        // either; the field still counts as decoded.
        if (field.size - at < 2) return true;
        x.has_version = true;
        x.host = le16(field.data + at) >> 8;
        at += 2;
    }
    if ((bitmap & 2U) != 0) {
        if (field.size - at < 2) return true;
        at += 2;
    }
    if ((bitmap & 4U) != 0 && field.size - at >= 4) {
        x.has_external = true;
        x.external_attributes = le32(field.data + at);
    }
    return true;
}
