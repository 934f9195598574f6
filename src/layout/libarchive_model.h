// What the linked archive reader (libarchive 3.7.4 with the patches in
// scripts/libarchive-patches) does with the bytes the layout check reads,
// restated from its source: each function names the libarchive function
// whose behaviour it models. The layout check asks these where it must know
// what the reader will make of a record, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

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
