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

// ---- RAR and RAR5 (archive_read_support_format_rar.c, _rar5.c) -------------

// The type an entry's host attributes give it to the archive reader.
enum class rar_attribute_type { file, directory, link, other };

// MS-DOS attributes (RAR v4 hosts MS-DOS, OS/2 and Win32; RAR5 Windows):
// read_header and process_head_file make a directory of the directory bit
// and a regular file of anything else.
rar_attribute_type rar_reader_dos_type(uint32_t attributes);

// A Unix mode (RAR v4 hosts Unix, Mac OS and BeOS; RAR5 Unix): read_header
// and process_head_file take it as the entry's mode. A mode without type
// bits is a file: the commands list such an entry as one.
rar_attribute_type rar_reader_unix_type(uint32_t mode);

// The type a RAR v4 file header's HOST_OS and ATTR give the entry
// (read_header); false for a host it does not read ("Unknown file
// attributes from RAR file's host OS").
bool rar4_reader_entry_type(unsigned host, uint32_t attributes, rar_attribute_type *type);

// The type a RAR5 file header's host OS and attributes give the entry
// (process_head_file); false for a host other than Windows and Unix
// ("Unsupported Host OS").
bool rar5_reader_entry_type(uint64_t host, uint32_t attributes, rar_attribute_type *type);

// Whether process_head_file takes a RAR5 file header's name of `length`
// bytes: it fails on an empty one ("No filename specified"). (It fails on
// one of 2048 bytes or more too, "Filename is too long", which the walk
// leaves to the reader.)
bool rar5_reader_takes_name(size_t length);

// Whether archive_read_format_rar_read_header knows a RAR v4 HEAD_TYPE
// other than the marker block's: the archive header to the end of archive
// header (0x73 to 0x7b); any other is "Bad RAR file".
bool rar4_reader_knows_block(unsigned type);

// Whether the archive reader fails on a RAR v4 block of `header_size`
// bytes for want of room for its ADD_SIZE (fewer than 11): a file or
// service header (read_header, which wants 32 at least), or another block
// whose HEAD_FLAGS have LONG_BLOCK (archive_read_format_rar_read_header,
// "Invalid header size too small").
bool rar4_reader_block_too_short(unsigned type, bool long_block, size_t header_size);

// The data area's length by which archive_read_format_rar_read_header steps
// over a RAR v4 block other than a file or service header: ADD_SIZE where
// HEAD_FLAGS have LONG_BLOCK (comment, old authenticity, old subblock,
// recovery record, signature and end of archive blocks), none for the
// archive header, which it reads as its header alone.
uint64_t rar4_reader_data_size(unsigned type, bool long_block, uint32_t add_size);
