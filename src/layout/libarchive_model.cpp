#include "layout/libarchive_model.h"

#include <archive.h>

// The model holds for this library alone: another release, or 3.7.4 without
// the patches, reads archives otherwise.
static_assert(ARCHIVE_VERSION_NUMBER == 3007004, "the model restates libarchive 3.7.4");
#ifndef ARCHIVE_QUORVANE_PATCHED
#error "the model restates libarchive with the patches of scripts/libarchive-patches"
#endif

// ---- ZIP (archive_read_support_format_zip.c) -------------------------------

// ---- RAR and RAR5 (archive_read_support_format_rar.c, _rar5.c) -------------
// The RAR record types, flags and hosts, and libarchive's mode bits.
#include "layout/rar_records.h"

#include <archive_entry.h>

rar_attribute_type rar_reader_dos_type(uint32_t attributes) {
    constexpr uint32_t DOS_DIRECTORY = 0x10;
    return (attributes & DOS_DIRECTORY) != 0 ? rar_attribute_type::directory : rar_attribute_type::file;
}

rar_attribute_type rar_reader_unix_type(uint32_t mode) {
    switch (mode & AE_IFMT) {
    case 0:
    case AE_IFREG: return rar_attribute_type::file;
    case AE_IFDIR: return rar_attribute_type::directory;
    case AE_IFLNK: return rar_attribute_type::link;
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
