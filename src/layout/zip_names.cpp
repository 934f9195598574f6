#include "layout/zip_names.h"

#include "layout/libarchive_model.h"

#include <zlib.h>

#include <cstring>

namespace {

// Amiga protection bits, in the external attributes' high half: the type
// field, and its value for a directory.
constexpr uint32_t AMIGA_TYPE_MASK = 0x0c00;
constexpr uint32_t AMIGA_DIRECTORY = 0x0800;

uint32_t name_crc(const unsigned char *name, size_t length) {
    return static_cast<uint32_t>(crc32(0L, name, static_cast<uInt>(length)));
}

bool is_special_type(uint32_t type) {
    return type != 0 && type != UNIX_REGULAR && type != UNIX_DIRECTORY && type != UNIX_SYMLINK && type != UNIX_FIFO;
}

// The Unicode Path field unzip and 7-Zip extract the entry to: version 1,
// the CRC-32 of the header's name, no UTF-8 flag (zip_check_name lets a
// field of another form stand only where it repeats the name). False when
// they take none.
bool extracted_unicode_path(const zip_central_header &h, zip_unicode_path &u) {
    if ((h.flags & ZIP_FLAG_UTF8) != 0) return false;
    zip_extra_fields fields{h.extra, h.extra_length};
    zip_extra_field f;
    while (zip_next_extra_field(fields, f))
        if (zip_decode_unicode_path(f, u) && u.version == 1 && u.name_crc == name_crc(h.name, h.name_length))
            return true;
    return false;
}

// Whether unzip writes the name of an entry made on `host` by `version`
// through its table for names made on MS-DOS and OS/2 (as it does for
// these, with or without the UTF-8 flag).
bool unzip_converts(unsigned host, unsigned version) {
    return host == ZIP_HOST_MSDOS || host == ZIP_HOST_OS2 || (host == ZIP_HOST_NTFS && version == 50);
}

}  // namespace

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
    name_bytes seen;
    seen.nul = nul != 0;
    seen.backslash = backslash != 0;
    seen.high = high != 0;
    seen.slash = seen.backslash && std::memchr(name, '/', length) != nullptr;
    return seen;
}

// The reader hands a name out as its bytes when it is plain ASCII and no
// Unicode Path field stands for it; and surely, whatever bytes it holds,
// when no Unicode Path field is taken, no backslash is in it, and it has no
// UTF-8 flag (which has the reader convert it) or is UTF-8 that comes
// through that unchanged.
layout_refusal zip_check_name(const unsigned char *name, size_t length, const name_bytes &seen, unsigned host,
                              uint16_t flags, const unsigned char *extra, size_t extra_length, name_reading &reading) {
    bool compared = !seen.high;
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
    zip_extra_fields fields{extra, extra_length};
    zip_extra_field f;
    while (zip_next_extra_field(fields, f)) {
        zip_unicode_path u;
        if (!zip_decode_unicode_path(f, u) || u.name_crc != name_crc(name, length)) continue;
        unicode_taken = true;
        if (u.length == length && std::memcmp(u.name, name, length) == 0) continue;
        // Over a plain ASCII header name the field is no other character
        // set's reading of it: zipfile and Java list the header's name,
        // the others the field's.
        if (u.version != 1 || (flags & ZIP_FLAG_UTF8) != 0 || !seen.high) return LAYOUT_UNICODE_PATH;
        const name_bytes unicode_seen = look_at_name(u.name, u.length);
        if (unicode_seen.nul) return LAYOUT_NAME_NUL;
        // Every reader that takes the field takes its backslashes for
        // separators in a name made on MS-DOS; on other systems unzip keeps them.
        if (host != ZIP_HOST_MSDOS && unicode_seen.backslash && !unicode_seen.slash) return LAYOUT_NAME_BACKSLASH;
        compared = false;
    }
    reading.raw = !seen.backslash && (seen.high ? !unicode_taken && ((flags & ZIP_FLAG_UTF8) == 0 ||
                                                                      zip_reader_keeps_utf8(name, length))
                                                : compared);
    // The table holds every name the reader hands out as its bytes.
    reading.compared = compared || reading.raw;
    return LAYOUT_OK;
}

// The Unix file type in the high half of the external attributes is taken
// by some reader whatever system made the entry (unzip for VMS, Atari, BeOS
// and AtheOS, 7-Zip for MS-DOS and NTFS; the archive reader for Unix alone).
layout_refusal zip_check_type(const zip_central_header &h, const zip64_values &v) {
    const bool slash = h.name_length > 0 && h.name[h.name_length - 1] == '/';
    const uint32_t attributes = h.external_attributes;
    const uint32_t unix_type = unix_type_of(attributes);
    // A Unix directory mode, from any system; the MS-DOS attribute, but on
    // Unix only without a Unix type; Amiga's directory bits (7-Zip).
    const bool directory_by_attributes =
        unix_type == UNIX_DIRECTORY ||
        ((attributes & DOS_DIRECTORY) != 0 && (h.host != ZIP_HOST_UNIX || unix_type == 0)) ||
        (h.host == ZIP_HOST_AMIGA && ((attributes >> 16) & AMIGA_TYPE_MASK) == AMIGA_DIRECTORY);
    // Every reader takes a name ending in '/' for a directory; some readers
    // take the attributes' word for one without it.
    if (slash) {
        // Data: bytes it declares, or stored bytes (an empty deflate stream
        // takes two, an encryption header twelve or more: neither is data).
        const bool stored =
            h.method == ZIP_METHOD_STORED && (h.flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) == 0;
        const bool data = v.uncompressed_size != 0 || (stored && v.compressed_size != 0);
        return data ? LAYOUT_DIRECTORY_DATA : LAYOUT_OK;
    }
    if (directory_by_attributes) return LAYOUT_TYPE_DISAGREES;
    // A Unix link mode made elsewhere than on Unix: a link to unzip or
    // 7-Zip, a regular file to the archive reader.
    if (h.host != ZIP_HOST_UNIX && unix_type == UNIX_SYMLINK) return LAYOUT_READERS_TYPE_ENTRY_OTHERWISE;
    // A socket, device or unknown type with data: its bytes hidden by the
    // archive reader (an `S` entry), a regular file to every other reader.
    if (h.host == ZIP_HOST_UNIX && is_special_type(unix_type) && v.uncompressed_size != 0)
        return LAYOUT_READERS_TYPE_ENTRY_OTHERWISE;
    return LAYOUT_OK;
}

// The paths: the name decoded as zipfile decodes it (UTF-8 with the flag,
// CP437 without), without the flag also its bytes as they stand, which
// 7-Zip, bsdtar and Java's tools write out as UTF-8, and either the
// Unicode Path field's name where unzip and 7-Zip take that instead, or
// else, for an entry made on MS-DOS, the name as unzip writes it.
int zip_add_entry_paths(path_set &paths, const zip_central_header &h, const name_bytes &seen) {
    const bool directory = h.name_length > 0 && h.name[h.name_length - 1] == '/';
    const bool utf8 = (h.flags & ZIP_FLAG_UTF8) != 0;
    entry_name names[3] = {{h.name, h.name_length, utf8 ? name_encoding::utf8 : name_encoding::cp437}, {}, {}};
    size_t count = 1;
    if (!utf8 && seen.high) names[count++] = entry_name{h.name, h.name_length, name_encoding::utf8};
    zip_unicode_path u;
    if (extracted_unicode_path(h, u))
        names[count++] = entry_name{u.name, u.length, name_encoding::utf8};
    else if (seen.high && unzip_converts(h.host, h.version))
        names[count++] = entry_name{h.name, h.name_length, name_encoding::unzip_msdos};
    return path_set_add_names(paths, names, count, directory);
}
