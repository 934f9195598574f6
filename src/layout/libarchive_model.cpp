#include "layout/libarchive_model.h"

#include "entry/entry_type.h"
#include "layout/rar_records.h"

#include <archive.h>

// The model holds for this library alone: another release, or 3.7.4 without
// the patches, reads archives otherwise.
static_assert(ARCHIVE_VERSION_NUMBER == 3007004, "the model restates libarchive 3.7.4");
#ifndef ARCHIVE_QUORVANE_PATCHED
#error "the model restates libarchive with the patches of scripts/libarchive-patches"
#endif

// ---- ZIP (archive_read_support_format_zip.c) -------------------------------

// strncat_from_utf8_to_utf8 (archive_string.c), with patch 0013, which has
// it compose nothing and keep CESU-8 pairs: the name is well-formed UTF-8
// as utf8_to_unicode and cesu8_to_unicode read it (no overlong form, no
// lone surrogate, nothing past U+10FFFF), where a high surrogate directly
// followed by a low one also counts. Any other name fails the conversion.
bool zip_reader_keeps_utf8(const unsigned char *name, size_t length) {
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

// process_extra: every field lies within the area, extended timestamp and
// AES fields are long enough, one Zip64 field at most, and no "xl" field,
// which gives the local header attributes of its own. The 1 to 3 bytes
// after the last field, or of an area too short for any, are padding
// (patch 0015).
bool zip_reader_reads_extra_plainly(const unsigned char *extra, size_t length) {
    zip_extra_fields fields{extra, length};
    zip_extra_field f;
    unsigned zip64_fields = 0;
    while (zip_next_extra_field(fields, f)) {
        if ((f.id == ZIP_EXTRA_TIME && f.size == 0) || (f.id == ZIP_EXTRA_AES && f.size < 6) ||
            f.id == ZIP_EXTRA_ATTRIBUTES)
            return false;
        if (f.id == ZIP_EXTRA_ZIP64 && ++zip64_fields > 1) return false;
    }
    return !zip_extra_fields_overran(fields);
}

// slurp_central_directory: the high half on Unix, the MS-DOS directory
// attribute on MS-DOS, nothing elsewhere.
uint32_t zip_reader_mode_type(unsigned host, uint32_t external_attributes) {
    if (host == ZIP_HOST_UNIX) return unix_type_of(external_attributes);
    if (host == ZIP_HOST_MSDOS) return (external_attributes & DOS_DIRECTORY) != 0 ? UNIX_DIRECTORY : UNIX_REGULAR;
    return 0;
}

// process_extra, the "xl" case (0x6c78): a version made by in the field
// changes the system, external attributes in it the mode, under the system
// in force; every other reader ignores the field.
uint32_t zip_reader_mode_type_after_xl(const unsigned char *extra, size_t length, unsigned &host, uint32_t type) {
    zip_extra_fields fields{extra, length};
    zip_extra_field f;
    while (zip_next_extra_field(fields, f)) {
        zip_xl_field x;
        if (f.id != ZIP_EXTRA_ATTRIBUTES || !zip_decode_xl_field(f, x)) continue;
        if (x.has_version) host = x.host;
        if (x.has_external) type = zip_reader_mode_type(host, x.external_attributes);
    }
    return type;
}

// zip_read_local_file_header: a named pipe reads as a regular file, a name
// ending in '/' makes a directory (and a directory without it gets one), a
// link comes with its target, no type is a regular file.
char zip_reader_type_letter(uint32_t mode_type, bool slash) {
    if (mode_type == UNIX_FIFO) mode_type = UNIX_REGULAR;
    if (mode_type == UNIX_SYMLINK && !slash) return ENTRY_LINK;
    if (slash) mode_type = UNIX_DIRECTORY;
    if (mode_type == 0) mode_type = UNIX_REGULAR;
    return mode_type == UNIX_DIRECTORY ? ENTRY_DIRECTORY : mode_type == UNIX_REGULAR ? ENTRY_FILE : ENTRY_OTHER;
}

// slurp_central_directory and zip_read_local_file_header: strong
// encryption, a size past INT64_MAX and an extra area that process_extra
// does not read plainly change what the reader says. process_extra takes
// the Zip64 field's offset where the recorded offset, shifted, reads as
// escaped (not where it is escaped), and looks in the local header's Zip64
// field where the result does. The reader reads a link's target with the
// header.
bool zip_reader_takes_central_values(const zip_central_header &h, const zip64_values &v, int64_t shift,
                                     int64_t local, bool raw) {
    if (!raw || h.name_length == 0 || (h.flags & ZIP_FLAG_STRONG_ENCRYPTION) != 0 ||
        v.uncompressed_size > static_cast<uint64_t>(INT64_MAX) ||
        !zip_reader_reads_extra_plainly(h.extra, h.extra_length))
        return false;
    if (shift != 0 && (h.local_offset == ZIP_ESCAPE32 || h.local_offset + shift == ZIP_ESCAPE32)) return false;
    if (local == ZIP_ESCAPE32) return false;
    const bool slash = h.name[h.name_length - 1] == '/';
    return zip_reader_type_letter(zip_reader_mode_type(h.host, h.external_attributes), slash) != ENTRY_LINK;
}

// read_given_eocd (patch 0012: the end-record and central-directory
// options) and read_eocd: the reader looks nowhere else, and fails to open
// a file whose records do not satisfy it.
bool zip_reader_reads_central_directory(bool classic_usable, bool zip64_usable) {
    return classic_usable || zip64_usable;
}

// ---- RAR and RAR5 (archive_read_support_format_rar.c, _rar5.c) -------------

rar_attribute_type rar_reader_dos_type(uint32_t attributes) {
    return (attributes & DOS_DIRECTORY) != 0 ? rar_attribute_type::directory : rar_attribute_type::file;
}

rar_attribute_type rar_reader_unix_type(uint32_t mode) {
    switch (mode & UNIX_TYPE_MASK) {
    case 0:
    case UNIX_REGULAR: return rar_attribute_type::file;
    case UNIX_DIRECTORY: return rar_attribute_type::directory;
    case UNIX_SYMLINK: return rar_attribute_type::link;
    default: return rar_attribute_type::other;
    }
}

bool rar4_reader_entry_type(unsigned host, uint32_t attributes, rar_attribute_type *type) {
    switch (host) {
    case RAR4_HOST_MSDOS:
    case RAR4_HOST_OS2:
    case RAR4_HOST_WIN32: *type = rar_reader_dos_type(attributes); return true;
    case RAR4_HOST_UNIX:
    case RAR4_HOST_MAC:
    case RAR4_HOST_BEOS: *type = rar_reader_unix_type(attributes); return true;
    default: return false;
    }
}

bool rar5_reader_entry_type(uint64_t host, uint32_t attributes, rar_attribute_type *type) {
    if (host == RAR5_HOST_WINDOWS) {
        *type = rar_reader_dos_type(attributes);
        return true;
    }
    if (host == RAR5_HOST_UNIX) {
        *type = rar_reader_unix_type(attributes);
        return true;
    }
    return false;
}

bool rar5_reader_takes_name(size_t length) { return length > 0; }

bool rar4_reader_knows_block(unsigned type) { return type >= RAR4_MAIN && type <= RAR4_END; }

bool rar4_reader_block_too_short(unsigned type, bool long_block, size_t header_size) {
    return header_size < RAR4_ADD_SIZE_END && (type == RAR4_FILE || type == RAR4_SERVICE || long_block);
}

uint64_t rar4_reader_data_size(unsigned type, bool long_block, uint32_t add_size) {
    return type != RAR4_MAIN && long_block ? add_size : 0;
}
