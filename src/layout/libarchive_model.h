// What the linked archive reader (libarchive 3.7.4 with the patches in
// scripts/libarchive-patches) does with the bytes the layout check reads,
// restated from its source: each function names the libarchive function
// whose behaviour it models. The layout check asks these where it must know
// what the reader will make of a record, and nowhere else.
#pragma once

#include "layout/zip_records.h"

#include <cstddef>
#include <cstdint>

// ---- ZIP ------------------------------------------------------------------

// Unix mode types (the high half of "external file attributes" on Unix).
constexpr uint32_t UNIX_TYPE_MASK = 0xf000;
constexpr uint32_t UNIX_FIFO = 0x1000;
constexpr uint32_t UNIX_DIRECTORY = 0x4000;
constexpr uint32_t UNIX_REGULAR = 0x8000;
constexpr uint32_t UNIX_SYMLINK = 0xa000;
// The MS-DOS directory attribute (the low byte of the external attributes).
constexpr uint32_t DOS_DIRECTORY = 0x10;

inline uint32_t unix_type_of(uint32_t external_attributes) {
    return (external_attributes >> 16) & UNIX_TYPE_MASK;
}

// The reader hands out a link entry's data as its target, and refuses a
// longer one.
constexpr size_t ZIP_READER_LONGEST_LINK = 65536;

// Whether the reader, converting a name marked as UTF-8 to the UTF-8 it
// hands names out in, keeps its bytes as they stand.
bool zip_reader_keeps_utf8(const unsigned char *name, size_t length);

// Whether the reader gets through an extra field area without a failure and
// takes from it nothing but what the layout table knows.
bool zip_reader_reads_extra_plainly(const unsigned char *extra, size_t length);

// The Unix mode type the reader derives from a system and external
// attributes, before the name has its say.
uint32_t zip_reader_mode_type(unsigned host, uint32_t external_attributes);

// The mode type once the reader has read the "xl" fields of an extra area;
// `host` is the system they are read under, and changes with them.
uint32_t zip_reader_mode_type_after_xl(const unsigned char *extra, size_t length, unsigned &host, uint32_t type);

// The type letter (entry/entry_type.h) the reader gives an entry of that
// mode type whose name ends in '/' or not.
char zip_reader_type_letter(uint32_t mode_type, bool slash);

// Whether the reader, walking the entry of central header `h` (values `v`,
// Zip64 field taken; its local header at `local`, `shift` bytes after where
// the header says), gives it exactly the central header's name (`raw`:
// the name comes through as its bytes), type and size.
bool zip_reader_takes_central_values(const zip_central_header &h, const zip64_values &v, int64_t shift,
                                     int64_t local, bool raw);

// Whether the reader, given the end record the check found, reads the
// central directory from it: the classic end of central directory record's
// values hold, or a Zip64 end of central directory record of the usual
// size stands before the locator.
bool zip_reader_reads_central_directory(bool classic_usable, bool zip64_usable);
