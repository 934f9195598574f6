// The records of RAR (v4) and RAR5 archives the layout check reads, each a
// plain struct and the one function that decodes it from bytes. A decoder
// reads only the bytes it is given, and says so (false) when the record is
// cut short or a field runs past the record or those bytes. The walks
// (rar4_walk.cpp, rar5_walk.cpp, rar5_quick_open.cpp) read every field
// through these.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- marks ---------------------------------------------------------------------

constexpr unsigned char RAR4_MARK[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x00};
constexpr unsigned char RAR5_MARK[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x01, 0x00};
constexpr size_t RAR4_MARK_SIZE = sizeof RAR4_MARK;
constexpr size_t RAR5_MARK_SIZE = sizeof RAR5_MARK;

// Which mark starts the `length` bytes at p: RAR_VERSION_4 or RAR_VERSION_5
// (layout/rar_layout.h), or 0 for none.
int rar_mark_version(const unsigned char *p, size_t length);

// Whether the `length` bytes at p start a Windows (MZ) or ELF program, the
// stub of a self-extractor, which the mark may follow.
bool rar_starts_program(const unsigned char *p, size_t length);

// ---- RAR v4 --------------------------------------------------------------------

// Block types (HEAD_TYPE).
constexpr unsigned RAR4_MARK_BLOCK = 0x72, RAR4_MAIN = 0x73, RAR4_FILE = 0x74, RAR4_COMMENT = 0x75,
                   RAR4_OLD_SUBBLOCK = 0x77, RAR4_RECOVERY = 0x78, RAR4_SERVICE = 0x7a, RAR4_END = 0x7b;
// HEAD_FLAGS of every block: ADD_SIZE follows the block header, and a data
// area of that many bytes the header.
constexpr uint16_t RAR4_LONG_BLOCK = 0x8000;
// HEAD_FLAGS of the archive header.
constexpr uint16_t RAR4_MAIN_VOLUME = 0x0001;
constexpr uint16_t RAR4_MAIN_ENCRYPTED_HEADERS = 0x0080;
// HEAD_FLAGS of a file header: continued from or in another volume
// (LHD_SPLIT_BEFORE, LHD_SPLIT_AFTER), LHD_LARGE, LHD_UNICODE, and the
// dictionary bits LHD_WINDOWMASK (all set: a directory).
constexpr uint16_t RAR4_FILE_SPLIT = 0x0003;
constexpr uint16_t RAR4_FILE_LARGE = 0x0100;
constexpr uint16_t RAR4_FILE_UNICODE = 0x0200;
constexpr uint16_t RAR4_FILE_WINDOW = 0x00e0;
// HEAD_FLAGS of a file header: its data is encrypted (LHD_PASSWORD).
constexpr uint16_t RAR4_FILE_PASSWORD = 0x0004;
// HEAD_FLAGS of the end of archive header: another volume follows.
constexpr uint16_t RAR4_END_NEXT_VOLUME = 0x0001;
// HOST_OS of a file header.
constexpr unsigned RAR4_HOST_MSDOS = 0, RAR4_HOST_OS2 = 1, RAR4_HOST_WIN32 = 2, RAR4_HOST_UNIX = 3,
                   RAR4_HOST_MAC = 4, RAR4_HOST_BEOS = 5;

// Every block starts with HEAD_CRC, HEAD_TYPE, HEAD_FLAGS and HEAD_SIZE (7
// bytes); ADD_SIZE, where a block has one, takes the next 4.
constexpr size_t RAR4_BLOCK_SIZE = 7;
constexpr size_t RAR4_ADD_SIZE_END = RAR4_BLOCK_SIZE + 4;

struct rar4_block {
    uint16_t crc = 0;          // HEAD_CRC: the low half of the header's CRC-32
    unsigned type = 0;         // HEAD_TYPE
    uint16_t flags = 0;        // HEAD_FLAGS
    uint16_t header_size = 0;  // HEAD_SIZE, these 7 bytes included
    bool has_add_size = false;
    uint32_t add_size = 0;     // ADD_SIZE (PACK_SIZE in a file header), or 0
};

// A block header from the block's first `length` bytes; ADD_SIZE too when
// they reach it and HEAD_SIZE leaves room for it, whatever the flags say.
// False when fewer than 7 bytes are given or HEAD_SIZE is less than 7.
bool rar4_decode_block(const unsigned char *p, size_t length, rar4_block &block);

// A file or service header after its block header: PACK_SIZE, UNP_SIZE,
// HOST_OS, FILE_CRC, FTIME, UNP_VER, METHOD, NAME_SIZE and ATTR (32 bytes
// in all); with LHD_LARGE, HIGH_PACK_SIZE and HIGH_UNP_SIZE (8 more); then
// the name field.
constexpr size_t RAR4_FILE_FIXED = 32, RAR4_FILE_HIGH_SIZES = 8;
constexpr size_t RAR4_FILE_LARGE_FIXED = RAR4_FILE_FIXED + RAR4_FILE_HIGH_SIZES;

// PACK_SIZE, with HIGH_PACK_SIZE as its high half under LHD_LARGE, from the
// first `length` bytes of a file or service block: 11 of them, or 40 with
// LHD_LARGE. It goes by the bytes given, not by HEAD_SIZE. False when they
// are fewer.
bool rar4_decode_packed_size(const unsigned char *p, size_t length, uint16_t flags, uint64_t *packed_size);

struct rar4_file_header {
    rar4_block block;
    uint64_t packed_size = 0;    // with HIGH_PACK_SIZE
    uint64_t unpacked_size = 0;  // with HIGH_UNP_SIZE
    unsigned host = 0;           // HOST_OS
    uint32_t file_crc = 0;
    uint32_t time = 0;           // FTIME, MS-DOS date and time
    unsigned version = 0;        // UNP_VER
    unsigned method = 0;
    uint32_t attributes = 0;     // ATTR
    const unsigned char *name = nullptr;  // the name field, inside the header
    size_t name_size = 0;                 // NAME_SIZE
};

// A file or service header from its block's first `length` bytes. False
// when they do not hold the whole header (HEAD_SIZE bytes), or HEAD_SIZE is
// too short for the fixed fields (and the high sizes under LHD_LARGE) or
// for the name field.
bool rar4_decode_file_header(const unsigned char *p, size_t length, rar4_file_header &file);

// ---- RAR5 ----------------------------------------------------------------------

// A vint: 7 bits a byte, lowest first, the top bit set on every byte but
// the last; at most 10 bytes.
constexpr size_t RAR5_LONGEST_VINT = 10;

// The vint at p[*at], within p[0, length): moves *at past it. False when
// it runs past `length` or past 10 bytes.
bool rar5_read_vint(const unsigned char *p, size_t length, size_t *at, uint64_t *value);

// Header types.
constexpr uint64_t RAR5_MAIN = 1, RAR5_FILE = 2, RAR5_SERVICE = 3, RAR5_ENCRYPTION = 4, RAR5_END = 5;
// Header flags of every block: an extra area, a data area; the data area
// continues from the previous volume or into the next.
constexpr uint64_t RAR5_HAS_EXTRA = 0x0001, RAR5_HAS_DATA = 0x0002;
constexpr uint64_t RAR5_SPLIT = 0x0008 | 0x0010;
// Archive flags of the main header, and end of archive flags.
constexpr uint64_t RAR5_MAIN_VOLUME = 0x0001;
constexpr uint64_t RAR5_END_NEXT_VOLUME = 0x0001;
// File flags of a file or service header.
constexpr uint64_t RAR5_FILE_DIRECTORY = 0x0001, RAR5_FILE_TIME = 0x0002, RAR5_FILE_CRC = 0x0004;
// Host OS of a file or service header.
constexpr uint64_t RAR5_HOST_WINDOWS = 0, RAR5_HOST_UNIX = 1;
// Extra record types: the main header's locator record, a file or service
// header's encryption record; the locator's flag for a quick open offset.
constexpr uint64_t RAR5_MAIN_LOCATOR = 0x01;
constexpr uint64_t RAR5_LOCATOR_QUICK_OPEN = 0x0001;
constexpr uint64_t RAR5_SERVICE_ENCRYPTION = 0x01;
// The longest header the format allows.
constexpr uint64_t RAR5_LONGEST_HEADER = 2 * 1024 * 1024;

// A block: header CRC32 and header size (a vint), then the header itself:
// header type, header flags, extra area size and data size (vints, the
// last two where the flags say), the type's own fields, the extra area at
// the header's end. The data area follows the header.
constexpr size_t RAR5_HEADER_CRC_SIZE = 4;
// Room for the header CRC32 and the longest header size.
constexpr size_t RAR5_BLOCK_LEAD_SIZE = RAR5_HEADER_CRC_SIZE + RAR5_LONGEST_VINT;

struct rar5_block {
    uint32_t crc = 0;           // header CRC32
    uint64_t header_size = 0;   // of the header, from its type on
    size_t header_offset = 0;   // where the header starts in the block
    uint64_t type = 0;
    uint64_t flags = 0;
    uint64_t extra_size = 0;    // 0 without an extra area
    uint64_t data_size = 0;     // 0 without a data area
    size_t fields = 0;          // where the type's own fields start in the header
};

// The header CRC32 and header size from the block's first `length` bytes
// (RAR5_BLOCK_LEAD_SIZE are enough). False when they are cut short, or the
// header size is 0 or past the longest header.
bool rar5_decode_block_size(const unsigned char *p, size_t length, rar5_block &block);

// The header type, header flags, extra area size and data size from the
// header's first `length` bytes; sets `fields`. False when cut short.
bool rar5_decode_block_header(const unsigned char *h, size_t length, rar5_block &block);

// The fields of a file or service header, after the block's own.
struct rar5_file_header {
    uint64_t file_flags = 0;
    uint64_t unpacked_size = 0;
    uint64_t attributes = 0;
    uint32_t mtime = 0;      // with RAR5_FILE_TIME
    uint32_t data_crc = 0;   // with RAR5_FILE_CRC
    uint64_t compression = 0;
    uint64_t host = 0;
    size_t name_at = 0;      // where the name starts in the header
    size_t name_length = 0;
};

// A file or service header's fields from the header's first `length`
// bytes, starting at `fields` (rar5_block::fields). False when cut short or
// when the name runs past them.
bool rar5_decode_file_header(const unsigned char *h, size_t length, size_t fields, rar5_file_header &file);

// One record of an extra area: its size (a vint, the record's bytes after
// it) and type (a vint), then its data.
struct rar5_extra_record {
    uint64_t type = 0;
    bool typed = false;  // the type could be read within the record
    size_t data = 0;     // where the record's data starts (after the type)
    size_t end = 0;      // where the record ends
};

// The records of the extra area h[at, end), in order.
struct rar5_extra_iterator {
    const unsigned char *h = nullptr;
    size_t at = 0;
    size_t end = 0;
};

enum class rar5_extra_step { record, end, damaged };

// The next record: record (in *record), end once the area is read, or
// damaged when a record's size is cut short or runs past the area.
rar5_extra_step rar5_next_extra_record(rar5_extra_iterator &records, rar5_extra_record &record);

// The main header's locator record, from its data h[from, to): locator
// flags, then the quick open offset (from the main header block's start)
// where the flags say.
struct rar5_locator {
    uint64_t flags = 0;
    bool has_quick_open = false;
    uint64_t quick_open_offset = 0;
};

// False when the flags, or the quick open offset they announce, are cut
// short.
bool rar5_decode_locator(const unsigned char *h, size_t from, size_t to, rar5_locator &locator);

// One record of a quick open block's data: a CRC32, the record's size (a
// vint), flags, the distance back from the quick open block to the header
// it copies and that header's size (vints), then the copy.
struct rar5_quick_open_record {
    uint32_t crc = 0;
    uint64_t flags = 0;
    uint64_t distance = 0;
    uint64_t header_size = 0;  // of the copy
    size_t copy_at = 0;        // where the copy starts in the record
    size_t length = 0;         // of the whole record
};
// Room for the CRC32 and the four vints.
constexpr size_t RAR5_QUICK_OPEN_LEAD_SIZE = 4 + 4 * RAR5_LONGEST_VINT;

// A record from its first `length` bytes (RAR5_QUICK_OPEN_LEAD_SIZE are
// enough), where `left` bytes of the data remain from the record on. False
// when its fields are cut short, or the record runs past `left`, or the
// copy past the record.
bool rar5_decode_quick_open_record(const unsigned char *p, size_t length, uint64_t left, rar5_quick_open_record &record);
