// The records of a ZIP file (PKWARE's APPNOTE.TXT, sections 4.3 and 4.5),
// each a plain struct with one function that decodes it from bytes. Every
// decoder reads only the bytes it is given and says when they are not the
// record: another signature, or fewer bytes than the record takes.
// Those the walk calls for every entry are defined here, to be inlined.
#pragma once

#include "layout/layout_bytes.h"

#include <cstddef>
#include <cstdint>

// The four bytes each record starts with: "PK" and two more.
constexpr uint32_t ZIP_LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_RECORD_SIGNATURE = 0x02014b50;
constexpr uint32_t ZIP_END_RECORD_SIGNATURE = 0x06054b50;
constexpr uint32_t ZIP64_END_RECORD_SIGNATURE = 0x06064b50;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr uint32_t ZIP_DESCRIPTOR_SIGNATURE = 0x08074b50;

// Whether the four bytes at p are `signature`.
inline bool zip_signature_is(const unsigned char *p, uint32_t signature) {
    return le32(p) == signature;
}

// Whether the four bytes at p start one of the records a reader looks for
// outside the entries' data: local header, central directory header, end
// of central directory record, Zip64 end of central directory record or
// locator.
inline bool zip_is_record_signature(const unsigned char *p) {
    const uint32_t s = le32(p);
    return s == ZIP_LOCAL_HEADER_SIGNATURE || s == ZIP_CENTRAL_RECORD_SIGNATURE || s == ZIP_END_RECORD_SIGNATURE ||
           s == ZIP64_END_RECORD_SIGNATURE || s == ZIP64_LOCATOR_SIGNATURE;
}

// A value of 0xFFFF or 0xFFFFFFFF in a header says the Zip64 extended
// information extra field holds it.
constexpr uint16_t ZIP_ESCAPE16 = 0xffffU;
constexpr uint32_t ZIP_ESCAPE32 = 0xffffffffU;

constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t ZIP_FLAG_DESCRIPTOR = 0x0008;
constexpr uint16_t ZIP_FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr uint16_t ZIP_FLAG_UTF8 = 0x0800;

constexpr uint16_t ZIP_METHOD_STORED = 0;
constexpr uint16_t ZIP_METHOD_DEFLATED = 8;

// The system of "version made by" (its high byte).
constexpr unsigned ZIP_HOST_MSDOS = 0, ZIP_HOST_AMIGA = 1, ZIP_HOST_UNIX = 3, ZIP_HOST_OS2 = 6,
                   ZIP_HOST_NTFS = 11;

// End of central directory record.
constexpr size_t ZIP_END_RECORD_SIZE = 22;
constexpr size_t ZIP_LONGEST_COMMENT = 65535;
struct zip_end_record {
    uint16_t disk = 0;            // number of this disk
    uint16_t directory_disk = 0;  // disk where the central directory starts
    uint16_t disk_entries = 0;    // entries in the central directory on this disk
    uint16_t entries = 0;
    uint32_t directory_size = 0;
    uint32_t directory_offset = 0;
    uint16_t comment_length = 0;
};
bool zip_decode_end_record(const unsigned char *p, size_t available, zip_end_record &r);

// Zip64 end of central directory locator.
constexpr size_t ZIP64_LOCATOR_SIZE = 20;
struct zip64_locator {
    uint32_t record_disk = 0;  // disk with the Zip64 end of central directory record
    uint64_t record_offset = 0;
    uint32_t disks = 0;
};
bool zip_decode_zip64_locator(const unsigned char *p, size_t available, zip64_locator &l);

// Zip64 end of central directory record (its fixed part, version 1).
constexpr size_t ZIP64_END_RECORD_SIZE = 56;
// What "size of zip64 end of central directory record" says of a record
// without an extensible data sector: the size less its first 12 bytes.
constexpr uint64_t ZIP64_END_RECORD_USUAL_SIZE = ZIP64_END_RECORD_SIZE - 12;
struct zip64_end_record {
    uint64_t record_size = 0;
    uint32_t disk = 0;
    uint32_t directory_disk = 0;
    uint64_t disk_entries = 0;
    uint64_t entries = 0;
    uint64_t directory_size = 0;
    uint64_t directory_offset = 0;
};
bool zip_decode_zip64_end_record(const unsigned char *p, size_t available, zip64_end_record &r);

// What a decoder of a record with parts of variable length found: no such
// record (another signature, or too few bytes for its fixed part); its
// fixed part, whose fields are decoded, without all of the rest; or the
// whole record.
enum zip_record_status { ZIP_RECORD_ABSENT, ZIP_RECORD_CUT, ZIP_RECORD_WHOLE };

// Central directory file header, with its file name, extra field and file
// comment, which follow it.
constexpr size_t ZIP_CENTRAL_RECORD_SIZE = 46;
struct zip_central_header {
    unsigned version = 0;  // the low byte of "version made by"
    unsigned host = 0;     // its high byte
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint16_t name_length = 0;
    uint16_t extra_length = 0;
    uint16_t comment_length = 0;
    uint16_t disk = 0;  // disk number start
    uint32_t external_attributes = 0;
    uint32_t local_offset = 0;  // relative offset of local header
    const unsigned char *name = nullptr;
    const unsigned char *extra = nullptr;
    size_t length = 0;  // of the whole record
};
inline zip_record_status zip_decode_central_header(const unsigned char *p, size_t available, zip_central_header &h) {
    if (available < ZIP_CENTRAL_RECORD_SIZE || !zip_signature_is(p, ZIP_CENTRAL_RECORD_SIGNATURE))
        return ZIP_RECORD_ABSENT;
    h.version = p[4];
    h.host = p[5];
    h.flags = le16(p + 8);
    h.method = le16(p + 10);
    h.crc = le32(p + 16);
    h.compressed_size = le32(p + 20);
    h.uncompressed_size = le32(p + 24);
    h.name_length = le16(p + 28);
    h.extra_length = le16(p + 30);
    h.comment_length = le16(p + 32);
    h.disk = le16(p + 34);
    h.external_attributes = le32(p + 38);
    h.local_offset = le32(p + 42);
    h.length = ZIP_CENTRAL_RECORD_SIZE + h.name_length + h.extra_length + h.comment_length;
    h.name = p + ZIP_CENTRAL_RECORD_SIZE;
    h.extra = h.name + h.name_length;
    return available >= h.length ? ZIP_RECORD_WHOLE : ZIP_RECORD_CUT;
}

// Local file header, with its file name and extra field.
constexpr size_t ZIP_LOCAL_HEADER_SIZE = 30;
struct zip_local_header {
    unsigned version = 0;  // the low byte of "version needed to extract"
    unsigned host = 0;     // its high byte
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint16_t name_length = 0;
    uint16_t extra_length = 0;
    const unsigned char *name = nullptr;
    const unsigned char *extra = nullptr;
    size_t length = 0;
};
inline zip_record_status zip_decode_local_header(const unsigned char *p, size_t available, zip_local_header &h) {
    if (available < ZIP_LOCAL_HEADER_SIZE || !zip_signature_is(p, ZIP_LOCAL_HEADER_SIGNATURE))
        return ZIP_RECORD_ABSENT;
    h.version = p[4];
    h.host = p[5];
    h.flags = le16(p + 6);
    h.method = le16(p + 8);
    h.crc = le32(p + 14);
    h.compressed_size = le32(p + 18);
    h.uncompressed_size = le32(p + 22);
    h.name_length = le16(p + 26);
    h.extra_length = le16(p + 28);
    h.length = ZIP_LOCAL_HEADER_SIZE + h.name_length + h.extra_length;
    h.name = p + ZIP_LOCAL_HEADER_SIZE;
    h.extra = h.name + h.name_length;
    return available >= h.length ? ZIP_RECORD_WHOLE : ZIP_RECORD_CUT;
}

// Reads the central directory header or local header at `at` through
// `bytes` (the central one up to `limit` at most): its fixed part, then the
// whole record. A record that cannot be read (bytes.read_failed) is absent
// or cut.
zip_record_status zip_read_central_header(layout_bytes &bytes, int64_t at, int64_t limit, zip_central_header &h);
zip_record_status zip_read_local_header(layout_bytes &bytes, int64_t at, zip_local_header &h);

// Data descriptor: with or without its signature, with 4-byte sizes or
// 8-byte ones (after a Zip64 entry).
struct zip_data_descriptor {
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    size_t length = 0;
};
bool zip_decode_data_descriptor(const unsigned char *p, size_t available, bool signed_, size_t width,
                                zip_data_descriptor &d);
constexpr size_t ZIP_LONGEST_DESCRIPTOR = 4 + 4 + 2 * 8;

// The extra fields of a header, one at a time (header ID, data size, data).
constexpr size_t ZIP_EXTRA_HEADER_SIZE = 4;
struct zip_extra_fields {
    const unsigned char *p;
    size_t left;
};
struct zip_extra_field {
    uint16_t id = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
};
// The next field; false at the end of the area and at a field whose data
// runs past it.
inline bool zip_next_extra_field(zip_extra_fields &fields, zip_extra_field &field) {
    if (fields.left < ZIP_EXTRA_HEADER_SIZE) return false;
    const size_t size = le16(fields.p + 2);
    if (size > fields.left - ZIP_EXTRA_HEADER_SIZE) return false;
    field.id = le16(fields.p);
    field.data = fields.p + ZIP_EXTRA_HEADER_SIZE;
    field.size = size;
    fields.p += ZIP_EXTRA_HEADER_SIZE + size;
    fields.left -= ZIP_EXTRA_HEADER_SIZE + size;
    return true;
}
// After zip_next_extra_field returned false: whether it stopped at such a
// field, rather than at the end or at 1 to 3 bytes too few for a field.
inline bool zip_extra_fields_overran(const zip_extra_fields &fields) {
    return fields.left >= ZIP_EXTRA_HEADER_SIZE;
}

constexpr uint16_t ZIP_EXTRA_ZIP64 = 0x0001;
constexpr uint16_t ZIP_EXTRA_TIME = 0x5455;        // extended timestamp
constexpr uint16_t ZIP_EXTRA_ATTRIBUTES = 0x6c78;  // Info-ZIP "xl": attributes of its own
constexpr uint16_t ZIP_EXTRA_UNICODE_PATH = 0x7075;
constexpr uint16_t ZIP_EXTRA_AES = 0x9901;

// The values of the Zip64 extended information extra field: those a header
// escapes, in their order.
struct zip64_values {
    uint64_t uncompressed_size = 0;
    uint64_t compressed_size = 0;
    uint64_t local_offset = 0;
    uint32_t disk = 0;
};
// Takes into `v` (holding the header's values) those the header escapes
// (`local_offset_escaped`, `disk_escaped` for a central header; sizes that
// are ZIP_ESCAPE32) from the first Zip64 field of the extra area. False
// when a value is escaped and the field is missing or too short for it.
bool zip_take_zip64(const unsigned char *extra, size_t extra_length, zip64_values &v, bool local_offset_escaped,
                    bool disk_escaped);

// Info-ZIP Unicode Path extra field: version, CRC-32 of the header's name,
// the name in UTF-8.
constexpr size_t ZIP_UNICODE_PATH_FIXED = 5;
struct zip_unicode_path {
    unsigned version = 0;
    uint32_t name_crc = 0;
    const unsigned char *name = nullptr;
    size_t length = 0;
};
inline bool zip_decode_unicode_path(const zip_extra_field &field, zip_unicode_path &u) {
    if (field.id != ZIP_EXTRA_UNICODE_PATH || field.size < ZIP_UNICODE_PATH_FIXED) return false;
    u.version = field.data[0];
    u.name_crc = le32(field.data + 1);
    u.name = field.data + ZIP_UNICODE_PATH_FIXED;
    u.length = field.size - ZIP_UNICODE_PATH_FIXED;
    return true;
}

// Info-ZIP "xl" extra field: a bitmap (7 bits a byte while the high bit is
// set), then, as its bits say, the 2-byte version made by, 2-byte internal
// and 4-byte external attributes. A value that does not fit is absent.
struct zip_xl_field {
    bool has_version = false;
    unsigned host = 0;  // the high byte of the version made by
    bool has_external = false;
    uint32_t external_attributes = 0;
};
bool zip_decode_xl_field(const zip_extra_field &field, zip_xl_field &x);
