#include "layout/zip_layout.h"

#include "layout/entry_path.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t END_RECORD_SIZE = 22;
constexpr size_t LOCATOR_SIZE = 20;
constexpr size_t ZIP64_END_RECORD_SIZE = 56;
constexpr size_t CENTRAL_RECORD_SIZE = ZIP_CENTRAL_RECORD_SIZE;
constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr int64_t LONGEST_COMMENT = 65535;
// Where the readers that start from the end look for the end record.
constexpr int64_t END_SEARCH_REACH = LONGEST_COMMENT + static_cast<int64_t>(END_RECORD_SIZE);
static_assert(END_SEARCH_REACH <= static_cast<int64_t>(LAYOUT_LONGEST_REQUEST), "the search reads once");

constexpr uint32_t ESCAPE32 = 0xffffffffU;
constexpr uint16_t ESCAPE16 = 0xffffU;

constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr uint16_t FLAG_UTF8 = 0x0800;
// The flags that change what a reader does with the data: both headers must say the same.
constexpr uint16_t FLAGS_THAT_MUST_AGREE = FLAG_ENCRYPTED | FLAG_DESCRIPTOR | FLAG_STRONG_ENCRYPTION;

constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint16_t EXTRA_TIME = 0x5455;
constexpr uint16_t EXTRA_ATTRIBUTES = 0x6c78;
constexpr uint16_t EXTRA_UNICODE_PATH = 0x7075;
constexpr uint16_t EXTRA_AES = 0x9901;

constexpr unsigned HOST_MSDOS = 0;
constexpr unsigned HOST_AMIGA = 1;
constexpr unsigned HOST_UNIX = 3;
constexpr uint32_t UNIX_TYPE_MASK = 0xf000;
constexpr uint32_t UNIX_FIFO = 0x1000;
constexpr uint32_t UNIX_DIRECTORY = 0x4000;
constexpr uint32_t UNIX_REGULAR = 0x8000;
constexpr uint32_t UNIX_SYMLINK = 0xa000;
constexpr uint32_t DOS_DIRECTORY = 0x10;
// Amiga protection bits, in the external attributes' high half: the type
// field, and its value for a directory.
constexpr uint32_t AMIGA_TYPE_MASK = 0x0c00;
constexpr uint32_t AMIGA_DIRECTORY = 0x0800;

bool signature_is(const unsigned char *p, unsigned char a, unsigned char b) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

bool signature_at(layout_bytes &bytes, int64_t offset, unsigned char a, unsigned char b) {
    const unsigned char *p = layout_bytes_at(bytes, offset, 4);
    return p != nullptr && signature_is(p, a, b);
}

uint32_t name_crc(const unsigned char *name, size_t length) {
    return static_cast<uint32_t>(crc32(0L, name, static_cast<uInt>(length)));
}

// The extra fields of a header, one at a time; a field that runs past the
// end of the area ends the walk.
struct extra_walk {
    const unsigned char *p;
    size_t left;
};

bool next_extra(extra_walk &walk, uint16_t &id, const unsigned char *&data, size_t &size) {
    if (walk.left < 4) return false;
    id = le16(walk.p);
    size = le16(walk.p + 2);
    if (size > walk.left - 4) return false;
    data = walk.p + 4;
    walk.p += 4 + size;
    walk.left -= 4 + size;
    return true;
}

// The values a Zip64 extra field holds for the header fields that are
// escaped, in their order; false when it lacks one of them.
struct zip64_values {
    uint64_t uncompressed_size;
    uint64_t compressed_size;
    uint64_t local_offset;
    uint32_t disk;
};

bool take_zip64(const unsigned char *extra, size_t extra_length, zip64_values &v, bool local_offset_escaped,
                bool disk_escaped) {
    const bool usize_escaped = v.uncompressed_size == ESCAPE32;
    const bool csize_escaped = v.compressed_size == ESCAPE32;
    if (!usize_escaped && !csize_escaped && !local_offset_escaped && !disk_escaped) return true;
    extra_walk walk{extra, extra_length};
    uint16_t id = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
    while (next_extra(walk, id, data, size)) {
        if (id != EXTRA_ZIP64) continue;
        size_t at = 0;
        const auto take64 = [&](uint64_t &value) {
            if (size - at < 8) return false;
            value = le64(data + at);
            at += 8;
            return true;
        };
        if (usize_escaped && !take64(v.uncompressed_size)) return false;
        if (csize_escaped && !take64(v.compressed_size)) return false;
        if (local_offset_escaped && !take64(v.local_offset)) return false;
        if (disk_escaped) {
            if (size - at < 4) return false;
            v.disk = le32(data + at);
        }
        return true;
    }
    return false;
}

// What a name holds, in one look at its bytes.
struct name_bytes {
    bool nul;
    bool slash;
    bool backslash;
    bool high;  // a byte of 128 or more
};

// A name's bytes eight at a time (a word has a zero byte where
// (w - ONES) & ~w & HIGHS is not zero, and a byte b where w ^ (ONES * b)
// has one), the last few one at a time.
name_bytes look_at_name(const unsigned char *name, size_t length) {
    constexpr uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    constexpr uint64_t BACKSLASHES = ONES * '\\';
    uint64_t nul = 0, backslash = 0, high = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, name + i, 8);
        const uint64_t b = word ^ BACKSLASHES;
        nul |= (word - ONES) & ~word & HIGHS;
        backslash |= (b - ONES) & ~b & HIGHS;
        high |= word & HIGHS;
    }
    for (; i < length; ++i) {
        nul |= name[i] == 0;
        backslash |= name[i] == '\\';
        high |= name[i] & 0x80U;
    }
    name_bytes seen{nul != 0, false, backslash != 0, high != 0};
    seen.slash = seen.backslash && std::memchr(name, '/', length) != nullptr;
    return seen;
}

// Whether the archive reader, converting a name marked as UTF-8 to the
// UTF-8 it hands names out in, keeps its bytes as they stand (patch 0013:
// it composes nothing and keeps CESU-8 pairs): the name is well-formed
// UTF-8 as the reader reads it (no overlong form, no lone surrogate,
// nothing past U+10FFFF), where a high surrogate directly followed by a
// low one, as CESU-8 writes a character past U+FFFF, also counts. Any
// other name fails the reader's conversion.
bool utf8_kept_as_is(const unsigned char *name, size_t length) {
    const auto in = [name, length](size_t at, unsigned low, unsigned high) {
        return at < length && name[at] >= low && name[at] <= high;
    };
    for (size_t i = 0; i < length;) {
        const unsigned char c = name[i];
        size_t n = 0;  // the sequence's length, 0 when it is not one
        if (c < 0x80U)
            n = 1;
        else if (c >= 0xc2U && c <= 0xdfU)
            n = in(i + 1, 0x80U, 0xbfU) ? 2 : 0;
        else if (c >= 0xe0U && c <= 0xefU) {
            // The second byte's range: above the overlong forms after
            // E0, below the surrogates after ED.
            const unsigned low = c == 0xe0U ? 0xa0U : 0x80U, high = c == 0xedU ? 0x9fU : 0xbfU;
            if (in(i + 1, low, high) && in(i + 2, 0x80U, 0xbfU))
                n = 3;
            else if (c == 0xedU && in(i + 1, 0xa0U, 0xafU) && in(i + 2, 0x80U, 0xbfU) && in(i + 3, 0xedU, 0xedU) &&
                     in(i + 4, 0xb0U, 0xbfU) && in(i + 5, 0x80U, 0xbfU))
                n = 6;  // a CESU-8 pair: high surrogate, low surrogate
        } else if (c >= 0xf0U && c <= 0xf4U) {
            const unsigned low = c == 0xf0U ? 0x90U : 0x80U, high = c == 0xf4U ? 0x8fU : 0xbfU;
            n = in(i + 1, low, high) && in(i + 2, 0x80U, 0xbfU) && in(i + 3, 0x80U, 0xbfU) ? 4 : 0;
        }
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The name checks every header's name goes through, given what its bytes
// hold (look_at_name). Returns the refusal, or
// nullptr; sets `compared` when the archive reader hands the name out as
// these very bytes (plain ASCII, no Unicode Path field in use, or `raw`), and `raw`
// when it surely does, whatever bytes they are: a name of ASCII or of bytes
// the reader takes as they stand (no Unicode Path field it takes, and no
// UTF-8 flag, which has the reader convert it, or UTF-8 that comes through
// that unchanged), without a backslash.
layout_refusal check_name(const unsigned char *name, size_t length, const name_bytes &seen, unsigned host,
                       uint16_t flags, const unsigned char *extra, size_t extra_length, bool &compared, bool &raw) {
    compared = !seen.high;
    bool unicode_taken = false;
    // The archive reader cuts a name at a NUL byte, Java's readers do not.
    if (seen.nul) return LAYOUT_NAME_NUL;
    // The archive reader takes a backslash in a name without a slash for a
    // separator, whatever system made it; zipfile, and unzip for names made
    // on Unix, keep it as a character of the name.
    if (seen.backslash && !seen.slash) return LAYOUT_NAME_BACKSLASH;
    // Info-ZIP's Unicode Path field, taken only when it carries the CRC-32
    // of the header's name: by unzip and 7-Zip in its documented form
    // (version 1, no UTF-8 flag), by the archive reader in any form, by
    // Python's zipfile never. In its documented form over a header name
    // that is not plain ASCII the field stands (the header's name is the
    // same name in another character set); in any other form it must name
    // the entry as the header does.
    extra_walk walk{extra, extra_length};
    uint16_t id = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
    while (next_extra(walk, id, data, size)) {
        if (id != EXTRA_UNICODE_PATH || size < 5) continue;
        const unsigned char *unicode = data + 5;
        const size_t unicode_length = size - 5;
        if (le32(data + 1) != name_crc(name, length)) continue;
        unicode_taken = true;
        if (unicode_length == length && std::memcmp(unicode, name, length) == 0) continue;
        // Over a plain ASCII header name the field is no other character
        // set's reading of it: zipfile and Java list the header's name,
        // the others the field's.
        if (data[0] != 1 || (flags & FLAG_UTF8) != 0 || !seen.high) return LAYOUT_UNICODE_PATH;
        const name_bytes unicode_seen = look_at_name(unicode, unicode_length);
        if (unicode_seen.nul) return LAYOUT_NAME_NUL;
        // Every reader that takes the field takes its backslashes for
        // separators in a name made on MS-DOS; on other systems unzip keeps them.
        if (host != HOST_MSDOS && unicode_seen.backslash && !unicode_seen.slash) return LAYOUT_NAME_BACKSLASH;
        compared = false;
    }
    raw = !seen.backslash && (seen.high ? !unicode_taken && ((flags & FLAG_UTF8) == 0 || utf8_kept_as_is(name, length))
                                        : compared);
    // The table holds every name the reader hands out as its bytes.
    compared = compared || raw;
    return LAYOUT_OK;
}

// The Unix file type in the high half of the external attributes, which
// some reader takes whatever system made the entry (unzip for VMS, Atari,
// BeOS and AtheOS, 7-Zip for MS-DOS and NTFS; the archive reader for Unix
// alone).
uint32_t unix_type_of(uint32_t attributes) {
    return (attributes >> 16) & UNIX_TYPE_MASK;
}

bool is_special_type(uint32_t type) {
    return type != 0 && type != UNIX_REGULAR && type != UNIX_DIRECTORY && type != UNIX_SYMLINK && type != UNIX_FIFO;
}

// One type per entry, the same to every reader: the trailing '/' and the
// attributes agree, a directory holds no data, and no reader takes the
// attributes for a type the archive reader does not give the entry.
layout_refusal check_type(const unsigned char *name, size_t length, unsigned host, uint32_t attributes,
                       uint16_t method, uint16_t flags, uint64_t compressed_size, uint64_t uncompressed_size) {
    const bool slash = length > 0 && name[length - 1] == '/';
    const uint32_t unix_type = unix_type_of(attributes);
    // A Unix directory mode, from any system; the MS-DOS attribute, but on
    // Unix only without a Unix type; Amiga's directory bits (7-Zip).
    const bool directory_by_attributes =
        unix_type == UNIX_DIRECTORY ||
        ((attributes & DOS_DIRECTORY) != 0 && (host != HOST_UNIX || unix_type == 0)) ||
        (host == HOST_AMIGA && ((attributes >> 16) & AMIGA_TYPE_MASK) == AMIGA_DIRECTORY);
    // Every reader takes a name ending in '/' for a directory; some readers
    // take the attributes' word for one without it.
    if (slash) {
        // Data: bytes it declares, or stored bytes (an empty deflate stream
        // takes two, an encryption header twelve or more: neither is data).
        const bool stored = method == 0 && (flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) == 0;
        const bool data = uncompressed_size != 0 || (stored && compressed_size != 0);
        if (data) return LAYOUT_DIRECTORY_DATA;
        return LAYOUT_OK;
    }
    if (directory_by_attributes) return LAYOUT_TYPE_DISAGREES;
    // A Unix link mode made elsewhere than on Unix: a link to unzip or
    // 7-Zip, a regular file to the archive reader.
    if (host != HOST_UNIX && unix_type == UNIX_SYMLINK) return LAYOUT_READERS_TYPE_ENTRY_OTHERWISE;
    // A socket, device or unknown type with data: its bytes hidden by the
    // archive reader (an `S` entry), a regular file to every other reader.
    if (host == HOST_UNIX && is_special_type(unix_type) && uncompressed_size != 0)
        return LAYOUT_READERS_TYPE_ENTRY_OTHERWISE;
    return LAYOUT_OK;
}

// Whether the archive reader gets through these extra fields without a
// failure and takes from them nothing the table does not know: every field
// lies within the area, time and AES fields are long enough, one Zip64
// field at most, and no field that gives the local header attributes of
// its own. The 1 to 3 bytes after the last field, or of an area too short
// for any, are padding to every reader, whatever they are, and to the
// patched library (0015-zip-extra-field-padding.patch).
bool extras_read_plainly(const unsigned char *extra, size_t length) {
    unsigned zip64_fields = 0;
    size_t at = 0;
    while (at + 4 <= length) {
        const uint16_t id = le16(extra + at);
        const size_t size = le16(extra + at + 2);
        at += 4;
        if (size > length - at) return false;
        if ((id == EXTRA_TIME && size == 0) || (id == EXTRA_AES && size < 6) || id == EXTRA_ATTRIBUTES) return false;
        if (id == EXTRA_ZIP64 && ++zip64_fields > 1) return false;
        at += size;
    }
    return true;
}

// The Unix mode type the archive reader derives from a system and external
// attributes (before the name has its say): the high half on Unix, the
// MS-DOS directory attribute on MS-DOS, nothing elsewhere.
uint32_t reader_mode_type(unsigned host, uint32_t attributes) {
    if (host == HOST_UNIX) return unix_type_of(attributes);
    if (host == HOST_MSDOS) return (attributes & DOS_DIRECTORY) != 0 ? UNIX_DIRECTORY : UNIX_REGULAR;
    return 0;
}

// The type letter (cli/entry_key.h) the archive reader gives an entry of
// that mode type and a name with or without its trailing '/' (a directory
// without one gets one): a link comes with its target.
char reader_type_letter(uint32_t type, bool slash) {
    if (type == UNIX_FIFO) type = UNIX_REGULAR;
    if (type == UNIX_SYMLINK && !slash) return 'L';
    if (slash) type = UNIX_DIRECTORY;
    if (type == 0) type = UNIX_REGULAR;
    return type == UNIX_DIRECTORY ? 'D' : type == UNIX_REGULAR ? 'F' : 'S';
}

// The mode type after the archive reader has read the Info-ZIP "xl" extra
// fields (0x6c78) of a header, which give a system and external attributes
// of their own and which every other reader ignores: a bitmap (7 bits a
// byte while the high bit is set), then, as its bits say, the 2-byte
// version made by, 2-byte internal and 4-byte external attributes.
uint32_t mode_type_after_xl(const unsigned char *extra, size_t length, unsigned &host, uint32_t type) {
    extra_walk walk{extra, length};
    uint16_t id = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
    while (next_extra(walk, id, data, size)) {
        if (id != EXTRA_ATTRIBUTES || size < 1) continue;
        const unsigned bitmap = data[0];
        size_t at = 1;
        for (unsigned last = bitmap; (last & 0x80U) != 0 && at < size; ++at) last = data[at];
        if ((bitmap & 1U) != 0) {
            if (size - at < 2) continue;
            host = le16(data + at) >> 8;
            at += 2;
        }
        if ((bitmap & 2U) != 0) {
            if (size - at < 2) continue;
            at += 2;
        }
        if ((bitmap & 4U) != 0 && size - at >= 4) type = reader_mode_type(host, le32(data + at));
    }
    return type;
}

// What the end records say of the central directory.
struct central_directory {
    uint64_t count;
    uint64_t size;
    uint64_t offset;  // as declared
    int64_t end;      // where it must end in the file: the first end record
    int64_t shift;    // bytes put before the archive: add to every offset
    // How the archive reader finds it: the classic end record's values
    // hold (this disk, and the directory before the record), or a Zip64
    // end record of the usual size stands before the locator.
    bool classic_usable;
    bool zip64_usable;
};

// Reads the end record at `end` and, when a Zip64 locator stands before it,
// the Zip64 records. Returns nullptr or the refusal.
layout_refusal read_end_records(layout_bytes &bytes, int64_t end, central_directory &cd) {
    const unsigned char *p = layout_bytes_at(bytes, end, END_RECORD_SIZE);
    if (p == nullptr) return LAYOUT_BAD_DIRECTORY;
    const uint16_t disk = le16(p + 4), cd_disk = le16(p + 6);
    const uint16_t disk_count = le16(p + 8), count = le16(p + 10);
    const uint32_t size = le32(p + 12), offset = le32(p + 16);
    if ((disk != 0 && disk != ESCAPE16) || (cd_disk != 0 && cd_disk != ESCAPE16) || disk_count != count)
        return LAYOUT_VOLUME;
    cd = central_directory{count, size, offset, end, 0, false, false};
    cd.classic_usable = disk == 0 && cd_disk == 0 && static_cast<int64_t>(offset) + size <= end;

    const int64_t locator = end - static_cast<int64_t>(LOCATOR_SIZE);
    const unsigned char *l = locator >= 0 ? layout_bytes_at(bytes, locator, LOCATOR_SIZE) : nullptr;
    if (l == nullptr || !signature_is(l, 6, 7)) {
        if (disk != 0 || cd_disk != 0) return LAYOUT_VOLUME;
        return LAYOUT_OK;
    }
    const uint64_t declared_record = le64(l + 8);
    if (le32(l + 4) != 0 || le32(l + 16) > 1) return LAYOUT_VOLUME;
    // The record is looked for where the locator says and right before the
    // locator, by different readers: both must find this one record.
    const int64_t record = locator - static_cast<int64_t>(ZIP64_END_RECORD_SIZE);
    const unsigned char *r = record >= 0 ? layout_bytes_at(bytes, record, ZIP64_END_RECORD_SIZE) : nullptr;
    if (r == nullptr || !signature_is(r, 6, 6)) {
        // No record where either way looks: the four bytes are not a
        // locator to any reader (a name in the central directory may end in them).
        const bool elsewhere = declared_record <= static_cast<uint64_t>(INT64_MAX) &&
                               signature_at(bytes, static_cast<int64_t>(declared_record), 6, 6);
        if (elsewhere) return LAYOUT_ZIP64_DISAGREES;
        if (disk != 0 || cd_disk != 0) return LAYOUT_VOLUME;
        return LAYOUT_OK;
    }
    if (le32(r + 16) != 0 || le32(r + 20) != 0 || le64(r + 24) != le64(r + 32)) return LAYOUT_VOLUME;
    const uint64_t count64 = le64(r + 32), size64 = le64(r + 40), offset64 = le64(r + 48);
    if ((count != ESCAPE16 && count != count64) || (size != ESCAPE32 && size != size64) ||
        (offset != ESCAPE32 && offset != offset64))
        return LAYOUT_ZIP64_DISAGREES;
    // A record that says it has another size than 56 bytes is passed over
    // by some readers and read all the same by others: only the classic
    // record's own values then say the same to both.
    const bool all_classic = count != ESCAPE16 && size != ESCAPE32 && offset != ESCAPE32;
    if (le64(r + 4) != ZIP64_END_RECORD_SIZE - 12 && !all_classic) return LAYOUT_ZIP64_DISAGREES;
    // Readers that follow the locator and readers that look right before it
    // must meet the same record: the locator's offset is shifted as much as
    // the central directory's, and holds no other record.
    if (offset64 > UINT64_MAX - size64 || declared_record != offset64 + size64) return LAYOUT_ZIP64_DISAGREES;
    if (declared_record != static_cast<uint64_t>(record) && declared_record <= static_cast<uint64_t>(INT64_MAX) &&
        signature_at(bytes, static_cast<int64_t>(declared_record), 6, 6))
        return LAYOUT_ZIP64_DISAGREES;
    const bool classic_usable = cd.classic_usable;
    cd = central_directory{count64, size64, offset64, record, 0, classic_usable,
                           le64(r + 4) == ZIP64_END_RECORD_SIZE - 12};
    return LAYOUT_OK;
}

// Places the central directory: it ends where the end records begin, and
// the difference from its declared offset is the shift of every offset.
layout_refusal place_central_directory(layout_bytes &bytes, central_directory &cd) {
    if (cd.size > static_cast<uint64_t>(cd.end) || cd.offset > static_cast<uint64_t>(cd.end) - cd.size)
        return LAYOUT_BAD_DIRECTORY;
    const int64_t start = cd.end - static_cast<int64_t>(cd.size);
    cd.shift = start - static_cast<int64_t>(cd.offset);
    if (cd.shift > 0 && cd.count > 0) {
        // Readers that look where the end record says before they shift
        // would find a directory there too.
        const unsigned char *p = layout_bytes_at(bytes, static_cast<int64_t>(cd.offset), 4);
        if (p != nullptr && signature_is(p, 1, 2)) return LAYOUT_TWO_DIRECTORIES;
    }
    return LAYOUT_OK;
}

// A central record, read.
struct central_record {
    int64_t local_offset;  // shifted
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint32_t crc;
    uint16_t flags;
    uint16_t method;
    size_t length;              // of the whole record
    const unsigned char *name;  // its bytes, until the directory's next request
    uint16_t name_length;
    name_bytes seen;            // what they hold
    bool compared;              // the reader hands the name out as these bytes
    // The type letter a listing gives the entry, or 0 when the check cannot
    // tell all that the reader does with its headers (the local header has
    // its say in read_local_header).
    char letter;
    char type;             // the type letter the reader gives the entry
    uint32_t mode_type;    // the Unix mode type it derives, its central "xl" field read
    uint32_t target_hash;  // a link's target (layout_name_hash), when target_compared
    bool target_compared;  // read_local_header found the target the reader hands out
};

// What the table keeps of a central record.
layout_entry table_entry(const central_record &r) {
    const uint8_t compared = static_cast<uint8_t>((r.compared ? LAYOUT_NAME_COMPARED : 0) |
                                                  (r.target_compared ? LAYOUT_TARGET_COMPARED : 0));
    return layout_entry{layout_entry_hash(r.name, r.name_length, r.target_hash, compared), r.name_length, r.type,
                        compared};
}

// The values of a central record that the archive reader takes, Zip64 field
// and all. False when the field lacks one of them.
struct central_values {
    unsigned host;
    uint16_t flags, method, name_length, extra_length, comment_length;
    uint32_t attributes;
    uint32_t recorded_offset;  // as it stands in the record
    zip64_values v;
};

bool take_central_values(const unsigned char *p, central_values &c) {
    c.host = p[5];
    c.flags = le16(p + 8);
    c.method = le16(p + 10);
    c.name_length = le16(p + 28);
    c.extra_length = le16(p + 30);
    c.comment_length = le16(p + 32);
    c.attributes = le32(p + 38);
    c.recorded_offset = le32(p + 42);
    const uint16_t disk = le16(p + 34);
    c.v = zip64_values{le32(p + 24), le32(p + 20), c.recorded_offset, disk};
    return take_zip64(p + CENTRAL_RECORD_SIZE + c.name_length, c.extra_length, c.v, c.recorded_offset == ESCAPE32,
                      disk == ESCAPE16);
}

// The letter a listing gives the entry of central record `p` (values `c`),
// as far as the central record tells it, or 0 (see central_record).
char central_letter(const unsigned char *p, const central_values &c, int64_t shift, int64_t local, bool raw) {
    const unsigned char *name = p + CENTRAL_RECORD_SIZE;
    if (!raw || c.name_length == 0 ||
        (c.flags & FLAG_STRONG_ENCRYPTION) != 0 || c.v.uncompressed_size > static_cast<uint64_t>(INT64_MAX) ||
        !extras_read_plainly(name + c.name_length, c.extra_length))
        return 0;
    // The reader takes the Zip64 field's offset where the recorded one,
    // shifted, reads as escaped, not where it is escaped; and looks in the
    // local header's Zip64 field where the result does.
    if (shift != 0 && (c.recorded_offset == ESCAPE32 || c.recorded_offset + shift == ESCAPE32)) return 0;
    if (local == ESCAPE32) return 0;
    const char type = reader_type_letter(reader_mode_type(c.host, c.attributes), name[c.name_length - 1] == '/');
    // The reader reads a link's target with the header.
    return type == 'L' ? 0 : type;
}

// Reads the central record at `at`. Returns nullptr or the refusal.
layout_refusal read_central_record(layout_bytes &bytes, const central_directory &cd, int64_t at, central_record &r) {
    const unsigned char *p = at + static_cast<int64_t>(CENTRAL_RECORD_SIZE) <= cd.end
                                 ? layout_bytes_at(bytes, at, CENTRAL_RECORD_SIZE)
                                 : nullptr;
    if (p == nullptr || !signature_is(p, 1, 2)) return LAYOUT_BAD_DIRECTORY;
    const size_t name_length = le16(p + 28), extra_length = le16(p + 30), comment_length = le16(p + 32);
    const size_t record_length = CENTRAL_RECORD_SIZE + name_length + extra_length + comment_length;
    if (static_cast<int64_t>(record_length) > cd.end - at) return LAYOUT_BAD_DIRECTORY;
    p = layout_bytes_at(bytes, at, record_length);
    if (p == nullptr) return LAYOUT_BAD_DIRECTORY;
    central_values c{};
    if (!take_central_values(p, c)) return LAYOUT_BAD_DIRECTORY;
    const zip64_values &v = c.v;
    if (v.disk != 0) return LAYOUT_VOLUME;
    const unsigned char *name = p + CENTRAL_RECORD_SIZE;
    const unsigned char *extra = name + name_length;
    bool compared = false, raw = false;
    const name_bytes seen = look_at_name(name, name_length);
    layout_refusal refusal = check_name(name, name_length, seen, c.host, c.flags, extra, extra_length, compared, raw);
    if (refusal == LAYOUT_OK)
        refusal = check_type(name, name_length, c.host, c.attributes, c.method, c.flags, v.compressed_size,
                             v.uncompressed_size);
    if (refusal != LAYOUT_OK) return refusal;
    // The archive reader reads the central record's "xl" field too; no other
    // reader does.
    const bool slash = name_length > 0 && name[name_length - 1] == '/';
    unsigned host = c.host;
    const uint32_t base_type = reader_mode_type(c.host, c.attributes);
    const uint32_t mode_type = mode_type_after_xl(extra, extra_length, host, base_type);
    const char type = reader_type_letter(mode_type, slash);
    if (type != reader_type_letter(base_type, slash)) return LAYOUT_READERS_TYPE_ENTRY_OTHERWISE;
    int64_t local = 0;
    if (v.local_offset > static_cast<uint64_t>(INT64_MAX) || v.compressed_size > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(static_cast<int64_t>(v.local_offset), cd.shift, &local) || local < 0)
        return LAYOUT_NO_LOCAL_HEADER;
    r = central_record{local, v.compressed_size, v.uncompressed_size, le32(p + 16), c.flags, c.method, record_length,
                       name, static_cast<uint16_t>(name_length), seen, compared,
                       central_letter(p, c, cd.shift, local, raw), type, mode_type, 0, false};
    return LAYOUT_OK;
}

// The data descriptor after data ending at `data_end`: its length, or 0
// when it does not say what the central record says.
size_t descriptor_length(layout_bytes &bytes, int64_t data_end, const central_record &c) {
    const unsigned char *p = layout_bytes_at(bytes, data_end, 4);
    if (p == nullptr) return 0;
    const size_t signature = signature_is(p, 7, 8) ? 4 : 0;
    // Sizes of 4 bytes, or of 8 after a Zip64 entry; whichever agrees.
    for (const size_t width : {size_t{4}, size_t{8}}) {
        const size_t length = signature + 4 + 2 * width;
        const unsigned char *d = layout_bytes_at(bytes, data_end, length);
        if (d == nullptr) continue;
        d += signature;
        const uint64_t csize = width == 4 ? le32(d + 4) : le64(d + 4);
        const uint64_t usize = width == 4 ? le32(d + 8) : le64(d + 12);
        if (le32(d) == c.crc && csize == c.compressed_size && usize == c.uncompressed_size) return length;
    }
    return 0;
}

// The target of the link `c`, whose data starts at `data`, as the archive
// reader hands it out with the header: the data, stored or deflated, when
// it is ASCII without a NUL (converted, other bytes could change). Sets
// c.target_hash and c.target_compared; leaves them unset otherwise.
void read_link_target(layout_bytes &bytes, central_record &c, int64_t data) {
    constexpr size_t LONGEST_TARGET = 65536;  // the reader refuses a longer link entry
    if (c.compressed_size > LONGEST_TARGET || (c.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) != 0) return;
    const unsigned char *p = layout_bytes_at(bytes, data, static_cast<size_t>(c.compressed_size));
    if (p == nullptr) return;
    unsigned char inflated[LONGEST_TARGET];
    size_t length = static_cast<size_t>(c.compressed_size);
    if (c.method == 8) {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return;
        z.next_in = const_cast<unsigned char *>(p);
        z.avail_in = static_cast<uInt>(c.compressed_size);
        z.next_out = inflated;
        z.avail_out = sizeof inflated;
        const int result = inflate(&z, Z_FINISH);
        length = sizeof inflated - z.avail_out;
        inflateEnd(&z);
        if (result != Z_STREAM_END) return;
        p = inflated;
    } else if (c.method != 0) {
        return;
    }
    const name_bytes seen = look_at_name(p, length);
    if (seen.nul || seen.high) return;
    c.target_hash = layout_name_hash(p, length);
    c.target_compared = true;
}

// Reads the local header of `c`; sets *end to where its data and descriptor
// end, and takes c's letter away unless the header names the entry with
// the central record's bytes and holds no extra field the table does not
// know. Returns nullptr or the refusal.
layout_refusal read_local_header(layout_bytes &bytes, central_record &c, int64_t cd_start, int64_t *end) {
    const unsigned char *p = layout_bytes_at(bytes, c.local_offset, LOCAL_HEADER_SIZE);
    if (p == nullptr || !signature_is(p, 3, 4)) return LAYOUT_NO_LOCAL_HEADER;
    const uint16_t flags = le16(p + 6), method = le16(p + 8);
    const uint32_t crc = le32(p + 14);
    const size_t name_length = le16(p + 26), extra_length = le16(p + 28);
    zip64_values v{le32(p + 22), le32(p + 18), 0, 0};
    if (((flags ^ c.flags) & FLAGS_THAT_MUST_AGREE) != 0 || method != c.method) return LAYOUT_LOCAL_DISAGREES;
    const size_t header_length = LOCAL_HEADER_SIZE + name_length + extra_length;
    p = layout_bytes_at(bytes, c.local_offset, header_length);
    if (p == nullptr) return LAYOUT_OVERLAP;
    const unsigned char *name = p + LOCAL_HEADER_SIZE;
    const unsigned char *extra = name + name_length;
    // Mostly the central record's name again: what its bytes hold is known.
    const bool same_name = name_length == c.name_length && std::memcmp(name, c.name, name_length) == 0;
    bool compared = false, raw = false;
    layout_refusal refusal = check_name(name, name_length, same_name ? c.seen : look_at_name(name, name_length), p[5],
                                     flags, extra, extra_length, compared, raw);
    if (refusal != LAYOUT_OK) return refusal;
    if (c.letter != 0 && !(raw && same_name && extras_read_plainly(extra, extra_length))) c.letter = 0;
    // The local "xl" field gives the archive reader attributes of its own,
    // read under the system the local header's version bytes name.
    unsigned host = p[5];
    const bool slash = name_length > 0 && name[name_length - 1] == '/';
    if (reader_type_letter(mode_type_after_xl(extra, extra_length, host, c.mode_type), slash) != c.type)
        return LAYOUT_LOCAL_DISAGREES;
    const bool escaped = v.uncompressed_size == ESCAPE32 || v.compressed_size == ESCAPE32;
    if (escaped && !take_zip64(extra, extra_length, v, false, false)) return LAYOUT_LOCAL_DISAGREES;
    // With a data descriptor the local header may leave each value out
    // (zero); whatever it gives must be the central record's.
    const bool may_leave_out = (flags & FLAG_DESCRIPTOR) != 0;
    const auto agrees = [may_leave_out](uint64_t local, uint64_t central) {
        return local == central || (may_leave_out && local == 0);
    };
    if (!agrees(crc, c.crc) || !agrees(v.compressed_size, c.compressed_size) ||
        !agrees(v.uncompressed_size, c.uncompressed_size))
        return LAYOUT_LOCAL_DISAGREES;
    int64_t at = 0;
    if (__builtin_add_overflow(c.local_offset, static_cast<int64_t>(header_length), &at) ||
        __builtin_add_overflow(at, static_cast<int64_t>(c.compressed_size), &at) || at > cd_start)
        return LAYOUT_OVERLAP;
    if (c.type == 'L') read_link_target(bytes, c, c.local_offset + static_cast<int64_t>(header_length));
    if ((flags & FLAG_DESCRIPTOR) != 0) {
        const size_t length = descriptor_length(bytes, at, c);
        if (length == 0) return LAYOUT_DESCRIPTOR_DISAGREES;
        at += static_cast<int64_t>(length);
        if (at > cd_start) return LAYOUT_OVERLAP;
    }
    *end = at;
    return LAYOUT_OK;
}

// The entries in local-header order, each checked as it comes: apart from
// the one before, with no record in the bytes between, and a local header
// that agrees with its central record.
// A record in the bytes between is only known to be stray once the walk
// has met every entry in order: it could be the local header of an entry
// that the central directory lists later.
struct entry_walk {
    layout_bytes &bytes;
    int64_t cd_start;
    int64_t previous_end;
    bool stray;  // a record lies between two entries
};

layout_refusal walk_entry(entry_walk &walk, central_record &c) {
    if (c.local_offset < walk.previous_end) return LAYOUT_OVERLAP;
    const int found = layout_bytes_hold_marks(walk.bytes, walk.previous_end, c.local_offset);
    if (found < 0) return LAYOUT_NO_LOCAL_HEADER;
    walk.stray |= found > 0;
    return read_local_header(walk.bytes, c, walk.cd_start, &walk.previous_end);
}

// An end record before `end` whose comment reaches over it: readers that take
// the first record they meet and readers that take the last part here.
int end_record_hidden_behind(layout_bytes &bytes, int64_t end) {
    const int64_t from = bytes.size > END_SEARCH_REACH ? bytes.size - END_SEARCH_REACH : 0;
    const unsigned char *p = layout_bytes_at(bytes, from, static_cast<size_t>(bytes.size - from));
    if (p == nullptr) return bytes.read_failed ? -1 : 0;
    for (int64_t at = from; at < end; ++at) {
        const unsigned char *q = p + (at - from);
        if (!signature_is(q, 5, 6) || at + static_cast<int64_t>(END_RECORD_SIZE) > bytes.size) continue;
        if (at + static_cast<int64_t>(END_RECORD_SIZE) + le16(q + 20) >= end + static_cast<int64_t>(END_RECORD_SIZE))
            return 1;
    }
    return 0;
}

// Whether the archive reader, given this end record (it looks nowhere else),
// reads the archive from its central directory or fails to open it: the
// classic end record's values hold, or a Zip64 end record of the usual
// size stands before the locator.
bool reader_reads_central_directory(const central_directory &cd) {
    return cd.classic_usable || cd.zip64_usable;
}

struct walk_order {
    int64_t local_offset;
    int64_t central_at;
};

// What a walk over the entries found besides refusals.
struct walk_findings {
    bool in_order;             // the directory lists the entries in local-header order
    bool all_letters;          // every entry has its letter (central_record)
    int64_t wanted_at;         // the central record of the first entry named `wanted`, or -1
};

// Where the central directory lists entries out of local-header order:
// the walk again, in that order (one more pass over the directory), and the
// table in that order.
layout_refusal walk_in_local_order(layout_bytes &directory, entry_walk &walk, const central_directory &cd,
                                   layout_entry *table, size_t count) {
    walk_order *order = static_cast<walk_order *>(std::malloc(count * sizeof(walk_order)));
    if (order == nullptr) return LAYOUT_NO_MEMORY;
    central_record r{};
    int64_t at = cd.end - static_cast<int64_t>(cd.size);
    layout_refusal text = LAYOUT_OK;
    for (size_t i = 0; i < count && text == LAYOUT_OK; ++i) {
        text = read_central_record(directory, cd, at, r);
        order[i] = walk_order{r.local_offset, at};
        at += static_cast<int64_t>(r.length);
    }
    if (text == LAYOUT_OK) {
        std::sort(order, order + count, [](const walk_order &a, const walk_order &b) {
            return a.local_offset < b.local_offset;
        });
        walk.previous_end = 0;
        walk.stray = false;
        for (size_t i = 0; i < count && text == LAYOUT_OK; ++i) {
            text = read_central_record(directory, cd, order[i].central_at, r);
            if (text == LAYOUT_OK) text = walk_entry(walk, r);
            if (table != nullptr) table[i] = table_entry(r);
        }
    }
    std::free(order);
    return text;
}

// The Unicode Path field unzip and 7-Zip extract the entry of central
// record `r` to: version 1, the CRC-32 of the header's name, no UTF-8 flag
// (check_name lets a field of another form stand only where it repeats the
// name). False when they take none.
bool extracted_unicode_path(const central_record &r, const unsigned char *&unicode, size_t &unicode_length) {
    if ((r.flags & FLAG_UTF8) != 0) return false;
    // The record's extra field follows its name (read_central_record has the whole record).
    extra_walk walk{r.name + r.name_length, le16(r.name - CENTRAL_RECORD_SIZE + 30)};
    uint16_t id = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
    while (next_extra(walk, id, data, size)) {
        if (id != EXTRA_UNICODE_PATH || size < 5 || data[0] != 1 || le32(data + 1) != name_crc(r.name, r.name_length))
            continue;
        unicode = data + 5;
        unicode_length = size - 5;
        return true;
    }
    return false;
}

// Whether unzip writes the name of an entry made on `host` by `version`
// through its table for names made on MS-DOS and OS/2 (as it does for
// these, with or without the UTF-8 flag).
bool unzip_converts(unsigned host, unsigned version) {
    constexpr unsigned HOST_OS2 = 6, HOST_NTFS = 11;
    return host == HOST_MSDOS || host == HOST_OS2 || (host == HOST_NTFS && version == 50);
}

// Adds to `paths` each path an extractor writes the entry of central record
// `r` to: its name decoded as zipfile decodes it (UTF-8 with the flag,
// CP437 without), without the flag also its bytes as they stand, which
// 7-Zip, bsdtar and Java's tools write out as UTF-8, and either the
// Unicode Path field's name where unzip and 7-Zip take that instead, or
// else, for an entry made on MS-DOS, the name as unzip writes it. Returns
// what path_set_add_names says.
int add_entry_paths(path_set &paths, const central_record &r) {
    const bool directory = r.name_length > 0 && r.name[r.name_length - 1] == '/';
    const bool utf8 = (r.flags & FLAG_UTF8) != 0;
    entry_name names[3] = {{r.name, r.name_length, utf8 ? name_encoding::utf8 : name_encoding::cp437}, {}, {}};
    size_t count = 1;
    if (!utf8 && r.seen.high) names[count++] = entry_name{r.name, r.name_length, name_encoding::utf8};
    const unsigned char *unicode = nullptr;
    size_t unicode_length = 0;
    // The record's version and host stand before its name (read_central_record has the whole record).
    const unsigned char *record = r.name - CENTRAL_RECORD_SIZE;
    if (extracted_unicode_path(r, unicode, unicode_length))
        names[count++] = entry_name{unicode, unicode_length, name_encoding::utf8};
    else if (r.seen.high && unzip_converts(record[5], record[4]))
        names[count++] = entry_name{r.name, r.name_length, name_encoding::unzip_msdos};
    return path_set_add_names(paths, names, count, directory);
}

// The check proper, filling `table` (count entries, or none): the central
// records in one pass, the local headers in the same pass while they come
// in the file's order (the common case), in another pass otherwise; and
// the paths the entries reach, in `paths`.
layout_refusal check_entries_and_paths(layout_bytes &directory, layout_bytes &entries, const central_directory &cd,
                                       int64_t end, size_t count, layout_entry *table, const layout_request &request,
                                       walk_findings &findings, path_set &paths) {
    const int64_t cd_start = cd.end - static_cast<int64_t>(cd.size);
    entry_walk walk{entries, cd_start, 0, false};
    findings = walk_findings{true, true, -1};
    int64_t at = cd_start;
    central_record r{};
    int64_t previous_offset = -1;
    for (size_t i = 0; i < count; ++i) {
        layout_refusal text = read_central_record(directory, cd, at, r);
        if (text == LAYOUT_OK && findings.wanted_at < 0 && request.wanted != nullptr &&
            request.wanted_length == r.name_length && std::memcmp(request.wanted, r.name, r.name_length) == 0)
            findings.wanted_at = at;
        if (text == LAYOUT_OK && findings.in_order && r.local_offset > previous_offset)
            text = walk_entry(walk, r);
        else
            findings.in_order = false;
        previous_offset = r.local_offset;
        if (text != LAYOUT_OK) return text;
        if (add_entry_paths(paths, r) == PATH_NO_MEMORY) return LAYOUT_NO_MEMORY;
        findings.all_letters &= r.letter != 0;
        if (table != nullptr) table[i] = table_entry(r);
        at += static_cast<int64_t>(r.length);
    }
    if (at != cd.end) return LAYOUT_BAD_DIRECTORY;
    if (!findings.in_order) {
        const layout_refusal text = walk_in_local_order(directory, walk, cd, table, count);
        if (text != LAYOUT_OK) return text;
    }
    if (walk.stray) return LAYOUT_STRAY_RECORDS;
    // After the last entry, up to the central directory; the end record's
    // comment and whatever follows it.
    int found = layout_bytes_hold_marks(entries, walk.previous_end, cd_start);
    if (found == 0) found = layout_bytes_hold_marks(entries, end + static_cast<int64_t>(END_RECORD_SIZE), entries.size);
    if (found < 0) return LAYOUT_READ_FAILED;
    if (found > 0) return LAYOUT_STRAY_RECORDS;
    // Two entries of one path are refused once the rest of the check has
    // found nothing else: its other texts say more of the file.
    const int repeated = path_set_repeated(paths);
    if (repeated == PATH_NO_MEMORY) return LAYOUT_NO_MEMORY;
    return repeated == PATH_TAKEN ? LAYOUT_SAME_PATH : LAYOUT_OK;
}

layout_refusal check_entries(layout_bytes &directory, layout_bytes &entries, const central_directory &cd, int64_t end,
                             size_t count, layout_entry *table, const layout_request &request,
                             walk_findings &findings) {
    path_set paths{};
    if (!path_set_init(paths, count)) return LAYOUT_NO_MEMORY;
    const layout_refusal result =
        check_entries_and_paths(directory, entries, cd, end, count, table, request, findings, paths);
    path_set_free(paths);
    return result;
}

}  // namespace

int64_t zip_find_end_record(layout_bytes &bytes) {
    if (bytes.size < static_cast<int64_t>(END_RECORD_SIZE)) return -1;
    const int64_t from = bytes.size > END_SEARCH_REACH ? bytes.size - END_SEARCH_REACH : 0;
    const unsigned char *p = layout_bytes_at(bytes, from, static_cast<size_t>(bytes.size - from));
    if (p == nullptr) return -1;
    for (int64_t at = bytes.size - static_cast<int64_t>(END_RECORD_SIZE); at >= from; --at)
        if (signature_is(p + (at - from), 5, 6)) return at;
    return -1;
}

bool zip_end_record_leads_somewhere(layout_bytes &bytes, int64_t end) {
    const unsigned char *p = layout_bytes_at(bytes, end, END_RECORD_SIZE);
    if (p == nullptr) return false;
    uint64_t count = le16(p + 10), size = le32(p + 12), offset = le32(p + 16);
    int64_t cd_end = end;
    const int64_t record = end - static_cast<int64_t>(LOCATOR_SIZE + ZIP64_END_RECORD_SIZE);
    const unsigned char *l = record >= 0 ? layout_bytes_at(bytes, end - static_cast<int64_t>(LOCATOR_SIZE), 4) : nullptr;
    if (l != nullptr && signature_is(l, 6, 7)) {
        const unsigned char *r = layout_bytes_at(bytes, record, ZIP64_END_RECORD_SIZE);
        if (r != nullptr && signature_is(r, 6, 6)) {
            count = le64(r + 32);
            size = le64(r + 40);
            offset = le64(r + 48);
            cd_end = record;
        }
    }
    if (count == 0 && size == 0) return true;
    const int64_t shifted = size <= static_cast<uint64_t>(cd_end) ? cd_end - static_cast<int64_t>(size) : -1;
    const int64_t declared = offset <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(offset) : -1;
    for (const int64_t at : {declared, shifted}) {
        const unsigned char *c = at >= 0 ? layout_bytes_at(bytes, at, 4) : nullptr;
        if (c != nullptr && signature_is(c, 1, 2)) return true;
    }
    return false;
}

layout_refusal zip_layout_check(layout_bytes &bytes, layout_bytes &entries, int64_t end, const layout_request &request,
                                archive_layout &layout) {
    // Another end record whose comment covers this one comes first: the
    // rest of the check would only see this one's archive.
    const int hidden = end_record_hidden_behind(bytes, end);
    if (hidden < 0) return LAYOUT_READ_FAILED;
    if (hidden > 0) return LAYOUT_TWO_END_RECORDS;
    central_directory cd{};
    layout_refusal text = read_end_records(bytes, end, cd);
    if (text == LAYOUT_OK) text = place_central_directory(bytes, cd);
    if (text != LAYOUT_OK) return text;
    // Every central record takes at least CENTRAL_RECORD_SIZE bytes.
    if (cd.count > cd.size / CENTRAL_RECORD_SIZE) return LAYOUT_BAD_DIRECTORY;
    const size_t count = static_cast<size_t>(cd.count);
    layout.kind = LAYOUT_ZIP;
    layout.count = count;
    // The table is made in the first walk when it is asked for; otherwise
    // only if the walk finds that the archive reader must walk the archive
    // after all, in a second walk.
    walk_findings findings{};
    for (bool with_table : {request.table, true}) {
        if (with_table && count > 0) {
            layout.entries = static_cast<layout_entry *>(std::malloc(count * sizeof(layout_entry)));
            if (layout.entries == nullptr) return LAYOUT_NO_MEMORY;
        }
        const layout_refusal result = check_entries(bytes, entries, cd, end, count, layout.entries, request, findings);
        if (result != LAYOUT_OK) return result;
        layout.complete = findings.in_order && findings.all_letters && reader_reads_central_directory(cd);
        if (with_table || layout.complete) break;
    }
    layout.wanted_central_offset = layout.complete ? findings.wanted_at : -1;
    layout.directory_start = cd.end - static_cast<int64_t>(cd.size);
    layout.end_record = end;
    return LAYOUT_OK;
}

bool zip_listed_entry(layout_bytes &bytes, int64_t *at, layout_listed &listed) {
    const unsigned char *p = layout_bytes_at(bytes, *at, CENTRAL_RECORD_SIZE);
    if (p == nullptr) return false;
    const size_t length = CENTRAL_RECORD_SIZE + le16(p + 28) + le16(p + 30) + le16(p + 32);
    p = layout_bytes_at(bytes, *at, length);
    central_values c{};
    if (p == nullptr || !take_central_values(p, c)) return false;
    const unsigned char *name = p + CENTRAL_RECORD_SIZE;
    listed = layout_listed{name, c.name_length,
                           reader_type_letter(reader_mode_type(c.host, c.attributes),
                                              c.name_length > 0 && name[c.name_length - 1] == '/'),
                           static_cast<int64_t>(c.v.uncompressed_size)};
    *at += static_cast<int64_t>(length);
    return true;
}
