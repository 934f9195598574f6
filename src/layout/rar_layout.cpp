#include "layout/rar_layout.h"

#include "layout/archive_layout.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char RAR4_MARK[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x00};
constexpr unsigned char RAR5_MARK[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x01, 0x00};
// A self-extractor's stub is searched this far for the mark.
constexpr int64_t STUB_SEARCH_REACH = 1048576;
constexpr size_t STUB_SEARCH_PIECE = 65536;

// RAR v4 blocks.
constexpr size_t RAR4_BLOCK_SIZE = 7;
constexpr unsigned RAR4_MARK_BLOCK = 0x72, RAR4_MAIN = 0x73, RAR4_FILE = 0x74, RAR4_COMMENT = 0x75,
                   RAR4_OLD_SUBBLOCK = 0x77, RAR4_RECOVERY = 0x78, RAR4_SERVICE = 0x7a, RAR4_END = 0x7b;
constexpr uint16_t RAR4_MAIN_VOLUME = 0x0001;
constexpr uint16_t RAR4_MAIN_ENCRYPTED_HEADERS = 0x0080;
constexpr uint16_t RAR4_FILE_SPLIT = 0x0003;  // continued from or in another volume
constexpr uint16_t RAR4_FILE_LARGE = 0x0100;
constexpr uint16_t RAR4_FILE_UNICODE = 0x0200;
constexpr uint16_t RAR4_FILE_WINDOW = 0x00e0;  // dictionary size bits; all set: a directory
constexpr uint16_t RAR4_END_NEXT_VOLUME = 0x0001;
constexpr uint16_t RAR4_LONG_BLOCK = 0x8000;
// A file header: the block's 7 bytes, sizes, host, CRC, time, versions,
// name length and attributes (32 bytes), the high halves of the sizes
// (8 more with RAR4_FILE_LARGE), then the name field.
constexpr size_t RAR4_FILE_FIXED = 32, RAR4_FILE_HIGH_SIZES = 8;
constexpr unsigned RAR4_HOST_MSDOS = 0, RAR4_HOST_OS2 = 1, RAR4_HOST_WIN32 = 2, RAR4_HOST_UNIX = 3,
                   RAR4_HOST_MAC = 4, RAR4_HOST_BEOS = 5;

// RAR5 blocks.
constexpr uint64_t RAR5_MAIN = 1, RAR5_FILE = 2, RAR5_SERVICE = 3, RAR5_ENCRYPTION = 4, RAR5_END = 5;
constexpr uint64_t RAR5_HAS_EXTRA = 0x0001, RAR5_HAS_DATA = 0x0002;
constexpr uint64_t RAR5_SPLIT = 0x0008 | 0x0010;  // data from the previous or into the next volume
constexpr uint64_t RAR5_MAIN_VOLUME = 0x0001;
constexpr uint64_t RAR5_END_NEXT_VOLUME = 0x0001;
constexpr uint64_t RAR5_FILE_DIRECTORY = 0x0001, RAR5_FILE_TIME = 0x0002, RAR5_FILE_CRC = 0x0004;
constexpr uint64_t RAR5_HOST_WINDOWS = 0, RAR5_HOST_UNIX = 1;
constexpr uint64_t RAR5_MAIN_LOCATOR = 0x01;           // extra record of the main header
constexpr uint64_t RAR5_LOCATOR_QUICK_OPEN = 0x0001;   // its flag: a quick open offset follows
constexpr uint64_t RAR5_SERVICE_ENCRYPTION = 0x01;     // extra record of a file or service header
constexpr uint64_t RAR5_LONGEST_HEADER = 2 * 1024 * 1024;
constexpr size_t RAR5_LONGEST_VINT = 10;

// Attributes: the MS-DOS directory bit, and the type bits of a Unix mode.
constexpr uint32_t DOS_DIRECTORY = 0x10;
constexpr uint32_t UNIX_TYPE = 0170000, UNIX_DIRECTORY = 0040000, UNIX_FILE = 0100000, UNIX_LINK = 0120000;

// After the end of archive block: nothing, or zeros.
layout_refusal check_after_end(layout_bytes &bytes, int64_t end) {
    if (end >= bytes.size) return LAYOUT_OK;
    const int found = layout_bytes_hold_nonzero(bytes, end, bytes.size);
    if (found < 0) return LAYOUT_READ_FAILED;
    return found > 0 ? LAYOUT_DATA_AFTER_END : LAYOUT_OK;
}

// What one archive's walk keeps: the paths its entries reach, and room to
// decode a RAR v4 name into.
struct rar_walk {
    path_set paths;
    unsigned char *name;  // RAR4_LONGEST_NAME bytes, from the allocator, or nullptr
};

// Adds an entry's name to the paths: LAYOUT_OK or LAYOUT_NO_MEMORY (two
// entries of one path are found once the walk is over).
layout_refusal add_path(rar_walk &walk, const unsigned char *name, size_t length, name_encoding encoding, bool directory) {
    return path_set_add(walk.paths, name, length, encoding, directory) == PATH_NO_MEMORY ? LAYOUT_NO_MEMORY
                                                                                          : LAYOUT_OK;
}

// The type an entry's host attributes give it to the archive reader, which
// reads MS-DOS attributes for the MS-DOS, OS/2 and Windows hosts and a Unix
// mode for the others it knows.
enum class attribute_type { file, directory, link, other };

attribute_type dos_type(uint32_t attributes) {
    return (attributes & DOS_DIRECTORY) != 0 ? attribute_type::directory : attribute_type::file;
}

// A mode without type bits is a file to every reader: the commands list
// such an entry as one.
attribute_type unix_type(uint32_t mode) {
    switch (mode & UNIX_TYPE) {
    case 0:
    case UNIX_FILE: return attribute_type::file;
    case UNIX_DIRECTORY: return attribute_type::directory;
    case UNIX_LINK: return attribute_type::link;
    default: return attribute_type::other;
    }
}

// The RAR tools and unar take an entry for a directory by its header's
// flags and for a file otherwise (a link by a Unix mode too); the archive
// reader goes by the attributes alone. A socket, device or FIFO is a
// special file to the archive reader and a file to the others.
bool types_disagree(bool directory_flag, attribute_type by_attributes) {
    if (by_attributes == attribute_type::other) return true;
    return directory_flag != (by_attributes == attribute_type::directory);
}

// The data area's length of a RAR v4 block other than a file or service
// header, as one reader steps over it: `field` is the 32-bit field after
// the block's 7 bytes, `long_block` whether its flag says a data area
// follows. The archive reader goes by the flag for the comment, old
// authenticity, old subblock, recovery record, signature and end blocks
// and gives the main header none; the RAR tools give the main header,
// comment and end block none whatever the flag, the old subblock and
// recovery record one whatever the flag, and go by the flag for the rest;
// unar goes by the flag for every block.
uint64_t archive_reader_data(unsigned type, bool long_block, uint32_t field) {
    return type != RAR4_MAIN && long_block ? field : 0;
}

uint64_t rar_tools_data(unsigned type, bool long_block, uint32_t field) {
    if (type == RAR4_MAIN || type == RAR4_COMMENT || type == RAR4_END) return 0;
    if (type == RAR4_OLD_SUBBLOCK || type == RAR4_RECOVERY) return field;
    return long_block ? field : 0;
}

uint64_t unar_data(bool long_block, uint32_t field) {
    return long_block ? field : 0;
}

// A RAR v4 file header (not a service header), `header_size` bytes at p:
// its type by flags and by attributes, and its name among the paths.
layout_refusal check_rar4_file(rar_walk &walk, const unsigned char *p, size_t header_size, uint16_t flags,
                    bool *readable) {
    const size_t fixed = RAR4_FILE_FIXED + ((flags & RAR4_FILE_LARGE) != 0 ? RAR4_FILE_HIGH_SIZES : 0);
    // The archive reader stops at a header too short for its fields or name.
    *readable = header_size >= fixed;
    if (!*readable) return LAYOUT_OK;
    const size_t field_length = le16(p + 26);
    *readable = field_length <= header_size - fixed;
    if (!*readable) return LAYOUT_OK;
    const unsigned host = p[15];
    const uint32_t attributes = le32(p + 28);
    const bool directory = (flags & RAR4_FILE_WINDOW) == RAR4_FILE_WINDOW;
    if (host == RAR4_HOST_MSDOS || host == RAR4_HOST_OS2 || host == RAR4_HOST_WIN32) {
        if (types_disagree(directory, dos_type(attributes))) return LAYOUT_FLAGS_TYPE_DISAGREES;
    } else if (host == RAR4_HOST_UNIX || host == RAR4_HOST_MAC || host == RAR4_HOST_BEOS) {
        if (types_disagree(directory, unix_type(attributes))) return LAYOUT_FLAGS_TYPE_DISAGREES;
    } else {
        *readable = false;  // a host the archive reader does not read
        return LAYOUT_OK;
    }
    size_t name_length = 0;
    name_encoding encoding = name_encoding::cp437;
    rar4_decode_name(p + fixed, field_length, (flags & RAR4_FILE_UNICODE) != 0, walk.name, &name_length, &encoding);
    if (encoding == name_encoding::utf8) return add_path(walk, walk.name, name_length, encoding, directory);
    // A plain name is in the writer's character set: an MS-DOS code page to
    // the RAR tools on the system that wrote it, its bytes as they stand to
    // those on Linux. It reaches the paths of both.
    const entry_name names[] = {{walk.name, name_length, name_encoding::cp437},
                                {walk.name, name_length, name_encoding::utf8}};
    return path_set_add_names(walk.paths, names, 2, directory) == PATH_NO_MEMORY ? LAYOUT_NO_MEMORY : LAYOUT_OK;
}

// Walks the blocks from `at`, stepping over each as the RAR tools do. A
// walk that cannot go on (a cut or damaged header, encrypted headers, a
// block the archive reader fails on) ends without a verdict: the reader
// reports those.
layout_refusal check_rar4(layout_bytes &bytes, rar_walk &walk, int64_t at, bool *headers_encrypted) {
    for (;;) {
        const unsigned char *p = layout_bytes_at(bytes, at, RAR4_BLOCK_SIZE);
        if (p == nullptr) break;
        const unsigned type = p[2];
        const uint16_t flags = le16(p + 3), header_size = le16(p + 5);
        if (type == RAR4_MARK_BLOCK) {
            // The archive reader steps over a mark as 7 bytes, and the
            // others over the block it reads as: of 7 bytes, no data.
            if (std::memcmp(p, RAR4_MARK, sizeof RAR4_MARK) != 0) break;
            at += static_cast<int64_t>(sizeof RAR4_MARK);
            continue;
        }
        if (header_size < RAR4_BLOCK_SIZE || type < RAR4_MAIN || type > RAR4_END) break;
        const bool long_block = (flags & RAR4_LONG_BLOCK) != 0;
        const bool file_or_service = type == RAR4_FILE || type == RAR4_SERVICE;
        uint64_t data_size = 0;
        const bool has_field = file_or_service || type == RAR4_OLD_SUBBLOCK || type == RAR4_RECOVERY || long_block;
        if (has_field) {
            uint32_t field = 0;
            if (header_size >= RAR4_BLOCK_SIZE + 4) {
                p = layout_bytes_at(bytes, at, RAR4_BLOCK_SIZE + 4);
                if (p == nullptr) break;
                field = le32(p + 7);
            } else if (file_or_service || long_block) {
                break;  // too short for the archive reader
            }
            // Otherwise an old subblock or recovery record too short for
            // its data size: the RAR tools read it as 0, as the others do.
            if (file_or_service) {
                // Every reader steps over the packed size.
                data_size = field;
                if ((flags & RAR4_FILE_LARGE) != 0) {
                    p = layout_bytes_at(bytes, at, RAR4_FILE_FIXED + RAR4_FILE_HIGH_SIZES);
                    if (p == nullptr) break;
                    data_size |= static_cast<uint64_t>(le32(p + 32)) << 32;
                }
            } else {
                data_size = rar_tools_data(type, long_block, field);
                if (archive_reader_data(type, long_block, field) != data_size ||
                    unar_data(long_block, field) != data_size)
                    return LAYOUT_BLOCKS_READ_OTHERWISE;
            }
        }
        if (type == RAR4_MAIN && (flags & RAR4_MAIN_VOLUME) != 0) return LAYOUT_VOLUME;
        if (type == RAR4_FILE && (flags & RAR4_FILE_SPLIT) != 0) return LAYOUT_VOLUME;
        if (type == RAR4_END && (flags & RAR4_END_NEXT_VOLUME) != 0) return LAYOUT_VOLUME;
        if (type == RAR4_FILE) {
            p = layout_bytes_at(bytes, at, header_size);
            if (p == nullptr) break;
            bool readable = false;
            const layout_refusal result = check_rar4_file(walk, p, header_size, flags, &readable);
            if (result != LAYOUT_OK) return result;
            if (!readable) break;
        }
        if (data_size > static_cast<uint64_t>(bytes.size)) break;
        const int64_t next = at + header_size + static_cast<int64_t>(data_size);
        if (type == RAR4_END) return check_after_end(bytes, next);
        if (type == RAR4_MAIN && (flags & RAR4_MAIN_ENCRYPTED_HEADERS) != 0) {
            *headers_encrypted = true;
            break;
        }
        at = next;
    }
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}

// A RAR5 variable-length integer at p[*at], within `length` bytes.
bool take_vint(const unsigned char *p, size_t length, size_t *at, uint64_t *value) {
    uint64_t v = 0;
    for (size_t i = 0; i < RAR5_LONGEST_VINT && *at < length; ++i) {
        const unsigned char c = p[(*at)++];
        v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
        if ((c & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

// A RAR5 block's header as the walk reads it.
struct rar5_header {
    int64_t start;         // of the block (its CRC-32)
    int64_t header_start;  // of the header, after its size
    size_t length;         // of the header
    uint64_t type, flags, extra_size, data_size;
    size_t fields;  // where the type's own fields start in the header
};

// Reads the header of the block at `at`; false when it cannot be read.
bool read_rar5_header(layout_bytes &bytes, int64_t at, rar5_header &header) {
    const int64_t left = bytes.size - at;
    if (at < 0 || left < 5) return false;
    const size_t probe =
        left < static_cast<int64_t>(4 + RAR5_LONGEST_VINT) ? static_cast<size_t>(left) : 4 + RAR5_LONGEST_VINT;
    const unsigned char *p = layout_bytes_at(bytes, at, probe);
    if (p == nullptr) return false;
    size_t pos = 4;
    uint64_t size = 0;
    if (!take_vint(p, probe, &pos, &size) || size == 0 || size > RAR5_LONGEST_HEADER) return false;
    header.start = at;
    header.header_start = at + static_cast<int64_t>(pos);
    if (static_cast<int64_t>(size) > bytes.size - header.header_start) return false;
    header.length = static_cast<size_t>(size);
    const size_t readable = header.length < LAYOUT_LONGEST_REQUEST ? header.length : LAYOUT_LONGEST_REQUEST;
    const unsigned char *h = layout_bytes_at(bytes, header.header_start, readable);
    if (h == nullptr) return false;
    size_t hp = 0;
    header.extra_size = header.data_size = 0;
    if (!take_vint(h, readable, &hp, &header.type) || !take_vint(h, readable, &hp, &header.flags)) return false;
    if ((header.flags & RAR5_HAS_EXTRA) != 0 && !take_vint(h, readable, &hp, &header.extra_size)) return false;
    if ((header.flags & RAR5_HAS_DATA) != 0 && !take_vint(h, readable, &hp, &header.data_size)) return false;
    header.fields = hp;
    return true;
}

// The fields of a RAR5 file or service header, read from the header's
// bytes `h` (`length` of them) at `at`.
struct rar5_file_fields {
    uint64_t file_flags, unpacked_size, attributes, host;
    size_t name_at, name_length;
};

bool read_rar5_file_fields(const unsigned char *h, size_t length, size_t at, rar5_file_fields &f) {
    uint64_t compression = 0, name_length = 0;
    if (!take_vint(h, length, &at, &f.file_flags) || !take_vint(h, length, &at, &f.unpacked_size) ||
        !take_vint(h, length, &at, &f.attributes))
        return false;
    const size_t skipped = ((f.file_flags & RAR5_FILE_TIME) != 0 ? 4 : 0) + ((f.file_flags & RAR5_FILE_CRC) != 0 ? 4 : 0);
    if (skipped > length - at) return false;
    at += skipped;
    if (!take_vint(h, length, &at, &compression) || !take_vint(h, length, &at, &f.host) ||
        !take_vint(h, length, &at, &name_length) || name_length > length - at)
        return false;
    f.name_at = at;
    f.name_length = static_cast<size_t>(name_length);
    return true;
}

// A RAR5 file header: its type by flags and by attributes, its name (a
// backslash, which unar takes for a separator and the archive reader and
// the RAR tools on Unix keep, or the RAR tools turn into `_` for a name
// made on Windows), and the name among the paths. *readable false when the
// archive reader would fail on the header.
layout_refusal check_rar5_file(rar_walk &walk, const unsigned char *h, size_t length, size_t at,
                    bool *readable) {
    rar5_file_fields f{};
    *readable = read_rar5_file_fields(h, length, at, f) && f.name_length > 0 &&
                (f.host == RAR5_HOST_WINDOWS || f.host == RAR5_HOST_UNIX);
    if (!*readable) return LAYOUT_OK;
    const bool directory = (f.file_flags & RAR5_FILE_DIRECTORY) != 0;
    const uint32_t attributes = static_cast<uint32_t>(f.attributes);
    const attribute_type by_attributes = f.host == RAR5_HOST_WINDOWS ? dos_type(attributes) : unix_type(attributes);
    if (f.attributes > UINT32_MAX || types_disagree(directory, by_attributes))
        return LAYOUT_FLAGS_TYPE_DISAGREES;
    const unsigned char *name = h + f.name_at;
    if (std::memchr(name, 0, f.name_length) != nullptr) return LAYOUT_NAME_NUL;
    if (std::memchr(name, '\\', f.name_length) != nullptr) return LAYOUT_NAME_BACKSLASH;
    return add_path(walk, name, f.name_length, name_encoding::utf8, directory);
}

// Whether the `length` bytes at `at` of the file are the `length` bytes at
// `copy`; 1 yes, 0 no, -1 when they cannot be read.
int bytes_equal(layout_bytes &bytes, int64_t at, int64_t copy, uint64_t length) {
    if (at < 0 || copy < 0 || length > static_cast<uint64_t>(bytes.size - at) ||
        length > static_cast<uint64_t>(bytes.size - copy))
        return 0;
    unsigned char piece[4096];
    for (uint64_t done = 0; done < length;) {
        const size_t n = length - done < sizeof piece ? static_cast<size_t>(length - done) : sizeof piece;
        const unsigned char *q = layout_bytes_at(bytes, copy + static_cast<int64_t>(done), n);
        if (q == nullptr) return -1;
        std::memcpy(piece, q, n);
        const unsigned char *o = layout_bytes_at(bytes, at + static_cast<int64_t>(done), n);
        if (o == nullptr) return -1;
        if (std::memcmp(piece, o, n) != 0) return 0;
        done += n;
    }
    return 1;
}

// The quick open block the main header's locator points at: a service
// header named QO whose stored data is a run of records, each a CRC-32, a
// size, flags, the distance back from the QO block to a header, that
// header's size and a copy of it. The RAR tools read those copies in place
// of the headers, the archive reader and unar never: each must be the
// bytes at the place it names. A locator that points at no QO block leaves
// the RAR tools reading the headers themselves.
layout_refusal check_quick_open(layout_bytes &bytes, int64_t at) {
    rar5_header qo{};
    if (!read_rar5_header(bytes, at, qo) || qo.type != RAR5_SERVICE) return LAYOUT_OK;
    const size_t readable = qo.length < LAYOUT_LONGEST_REQUEST ? qo.length : LAYOUT_LONGEST_REQUEST;
    const unsigned char *h = layout_bytes_at(bytes, qo.header_start, readable);
    if (h == nullptr) return LAYOUT_OK;
    rar5_file_fields f{};
    if (!read_rar5_file_fields(h, readable, qo.fields, f) || f.name_length != 2 ||
        std::memcmp(h + f.name_at, "QO", 2) != 0)
        return LAYOUT_OK;
    // Copies the RAR tools would have to decrypt are copies no one else
    // can hold to the headers.
    if (qo.extra_size > 0) {
        if (qo.extra_size > qo.length - qo.fields) return LAYOUT_QUICK_OPEN;
        const size_t extra_at = qo.length - static_cast<size_t>(qo.extra_size);
        if (extra_at > readable) return LAYOUT_QUICK_OPEN;
        size_t e = extra_at;
        while (e < readable) {
            uint64_t record_size = 0, record_type = 0;
            size_t t = e;
            if (!take_vint(h, readable, &t, &record_size) || record_size > readable - t)
                return LAYOUT_QUICK_OPEN;
            const size_t record_end = t + static_cast<size_t>(record_size);
            if (!take_vint(h, record_end, &t, &record_type)) return LAYOUT_QUICK_OPEN;
            if (record_type == RAR5_SERVICE_ENCRYPTION) return LAYOUT_QUICK_OPEN;
            e = record_end;
        }
    }
    // The RAR tools read the records from the data area's start, as many
    // bytes as the unpacked size says.
    const int64_t data = qo.header_start + static_cast<int64_t>(qo.length);
    if (f.unpacked_size > static_cast<uint64_t>(bytes.size - data)) return LAYOUT_QUICK_OPEN;
    const int64_t data_end = data + static_cast<int64_t>(f.unpacked_size);
    for (int64_t r = data; r < data_end;) {
        const int64_t left = data_end - r;
        const size_t probe = left < static_cast<int64_t>(4 + 4 * RAR5_LONGEST_VINT) ? static_cast<size_t>(left)
                                                                                    : 4 + 4 * RAR5_LONGEST_VINT;
        const unsigned char *q = layout_bytes_at(bytes, r, probe);
        if (q == nullptr) return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_QUICK_OPEN;
        size_t pos = 4;
        uint64_t size = 0, flags = 0, distance = 0, header_size = 0;
        if (probe < 4 || !take_vint(q, probe, &pos, &size)) return LAYOUT_QUICK_OPEN;
        const int64_t body = r + static_cast<int64_t>(pos);
        if (size > static_cast<uint64_t>(data_end - body)) return LAYOUT_QUICK_OPEN;
        const int64_t record_end = body + static_cast<int64_t>(size);
        const size_t fields_end = static_cast<size_t>(record_end - r) < probe ? static_cast<size_t>(record_end - r)
                                                                               : probe;
        if (!take_vint(q, fields_end, &pos, &flags) || !take_vint(q, fields_end, &pos, &distance) ||
            !take_vint(q, fields_end, &pos, &header_size))
            return LAYOUT_QUICK_OPEN;
        const int64_t copy = r + static_cast<int64_t>(pos);
        if (header_size > static_cast<uint64_t>(record_end - copy) || distance > static_cast<uint64_t>(at))
            return LAYOUT_QUICK_OPEN;
        const int equal = bytes_equal(bytes, at - static_cast<int64_t>(distance), copy, header_size);
        if (equal < 0) return LAYOUT_READ_FAILED;
        if (equal == 0) return LAYOUT_QUICK_OPEN;
        r = record_end;
    }
    return LAYOUT_OK;
}

// The main header's extra area (h[from, to)): a locator's quick open
// offset, counted from the main block's start, or 0.
uint64_t quick_open_offset(const unsigned char *h, size_t from, size_t to) {
    size_t e = from;
    while (e < to) {
        uint64_t record_size = 0, record_type = 0, flags = 0, offset = 0;
        size_t t = e;
        if (!take_vint(h, to, &t, &record_size) || record_size > to - t) return 0;
        const size_t record_end = t + static_cast<size_t>(record_size);
        if (take_vint(h, record_end, &t, &record_type) && record_type == RAR5_MAIN_LOCATOR &&
            take_vint(h, record_end, &t, &flags) && (flags & RAR5_LOCATOR_QUICK_OPEN) != 0 &&
            take_vint(h, record_end, &t, &offset))
            return offset;
        e = record_end;
    }
    return 0;
}

layout_refusal check_rar5(layout_bytes &bytes, rar_walk &walk, int64_t at, bool *headers_encrypted) {
    for (;;) {
        rar5_header header{};
        if (!read_rar5_header(bytes, at, header)) break;
        if (header.type == RAR5_ENCRYPTION) {
            *headers_encrypted = true;
            break;
        }
        const uint64_t type = header.type, flags = header.flags;
        if ((type == RAR5_FILE || type == RAR5_SERVICE) && (flags & RAR5_SPLIT) != 0)
            return LAYOUT_VOLUME;
        const size_t readable = header.length < LAYOUT_LONGEST_REQUEST ? header.length : LAYOUT_LONGEST_REQUEST;
        const unsigned char *h = layout_bytes_at(bytes, header.header_start, readable);
        if (h == nullptr) break;
        size_t hp = header.fields;
        uint64_t specific = 0;
        if ((type == RAR5_MAIN || type == RAR5_END) && take_vint(h, readable, &hp, &specific)) {
            if (type == RAR5_MAIN && (specific & RAR5_MAIN_VOLUME) != 0) return LAYOUT_VOLUME;
            if (type == RAR5_END && (specific & RAR5_END_NEXT_VOLUME) != 0) return LAYOUT_VOLUME;
        }
        if (type == RAR5_MAIN && header.extra_size > 0 && header.extra_size <= header.length - header.fields &&
            header.length <= readable) {
            const uint64_t offset =
                quick_open_offset(h, header.length - static_cast<size_t>(header.extra_size), header.length);
            if (offset > 0 && offset <= static_cast<uint64_t>(bytes.size - header.start)) {
                const layout_refusal result = check_quick_open(bytes, header.start + static_cast<int64_t>(offset));
                if (result != LAYOUT_OK) return result;
            }
        }
        if (type == RAR5_FILE) {
            h = layout_bytes_at(bytes, header.header_start, readable);
            if (h == nullptr) break;
            bool file_readable = false;
            const layout_refusal result = check_rar5_file(walk, h, readable, header.fields, &file_readable);
            if (result != LAYOUT_OK) return result;
            if (!file_readable) break;
        }
        const int64_t header_end = header.header_start + static_cast<int64_t>(header.length);
        // No reader reads an end block's data area: what it covers comes
        // after the archive.
        if (type == RAR5_END) return check_after_end(bytes, header_end);
        if (header.data_size > static_cast<uint64_t>(bytes.size - header_end)) break;
        at = header_end + static_cast<int64_t>(header.data_size);
    }
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}

// UTF-8 of one UTF-16 unit or pair at out; returns the bytes written.
size_t put_utf8(unsigned char *out, uint32_t c) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xc0 | c >> 6);
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xe0 | c >> 12);
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xf0 | c >> 18);
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
    return 4;
}

// Which mark, if any, starts at p (length bytes available).
int mark_at(const unsigned char *p, size_t length) {
    if (length >= sizeof RAR5_MARK && std::memcmp(p, RAR5_MARK, sizeof RAR5_MARK) == 0) return RAR_VERSION_5;
    if (length >= sizeof RAR4_MARK && std::memcmp(p, RAR4_MARK, sizeof RAR4_MARK) == 0) return RAR_VERSION_4;
    return 0;
}

}  // namespace

int64_t rar_find_mark(layout_bytes &bytes, int *version) {
    const size_t head = bytes.size < 8 ? static_cast<size_t>(bytes.size) : 8;
    const unsigned char *p = layout_bytes_at(bytes, 0, head);
    if (p == nullptr || head < sizeof RAR4_MARK) return -1;
    *version = mark_at(p, head);
    if (*version != 0) return 0;
    // Self-extractors: the archive follows a Windows or ELF program.
    const bool program = (p[0] == 'M' && p[1] == 'Z') || std::memcmp(p, "\x7f" "ELF", 4) == 0;
    if (!program) return -1;
    const int64_t reach = bytes.size < STUB_SEARCH_REACH ? bytes.size : STUB_SEARCH_REACH;
    for (int64_t from = 0; from < reach; from += static_cast<int64_t>(STUB_SEARCH_PIECE)) {
        const int64_t left = bytes.size - from;
        const size_t length = left < static_cast<int64_t>(STUB_SEARCH_PIECE + sizeof RAR5_MARK)
                                  ? static_cast<size_t>(left)
                                  : STUB_SEARCH_PIECE + sizeof RAR5_MARK;
        const unsigned char *q = layout_bytes_at(bytes, from, length);
        if (q == nullptr) return -1;
        for (size_t i = 0; i < length && i < STUB_SEARCH_PIECE; ++i) {
            if (q[i] != 'R') continue;
            *version = mark_at(q + i, length - i);
            if (*version != 0) return from + static_cast<int64_t>(i);
        }
    }
    return -1;
}

void rar4_decode_name(const unsigned char *field, size_t length, bool unicode, unsigned char *name,
                      size_t *name_length, name_encoding *encoding) {
    const unsigned char *nul = static_cast<const unsigned char *>(std::memchr(field, 0, length));
    size_t out = 0;
    if (!unicode || nul == nullptr) {
        // The plain name, in the writer's character set; or, with the
        // Unicode flag and no NUL, UTF-8.
        const size_t plain = nul == nullptr ? length : static_cast<size_t>(nul - field);
        for (size_t i = 0; i < plain; ++i) name[out++] = field[i] == '\\' ? '/' : field[i];
        *name_length = out;
        *encoding = unicode ? name_encoding::utf8 : name_encoding::cp437;
        return;
    }
    // The encoded form: a high byte, then groups of four two-bit codes, each
    // group after its flag byte: 0 a unit of one byte, 1 a unit of that byte
    // and the high byte, 2 a unit of two bytes (low first), 3 a run of units
    // from the plain name's bytes at the same places (with a correction
    // added and the high byte, when the run's length byte has its top bit).
    // At most one unit for each byte of the field.
    const unsigned char *enc = nul + 1;
    const size_t enc_length = length - static_cast<size_t>(enc - field);
    size_t units = 0, pos = 0;
    uint32_t pending_high = 0;  // a high surrogate waiting for its pair
    unsigned high = 0, flag_byte = 0, flag_bits = 0;
    auto put = [&](uint32_t unit) {
        ++units;
        if (unit >= 0xdc00 && unit < 0xe000 && pending_high != 0) {
            out += put_utf8(name + out, 0x10000 + ((pending_high - 0xd800) << 10) + (unit - 0xdc00));
            pending_high = 0;
            return;
        }
        if (pending_high != 0) out += put_utf8(name + out, pending_high);
        pending_high = 0;
        if (unit >= 0xd800 && unit < 0xdc00) {
            pending_high = unit;
            return;
        }
        out += put_utf8(name + out, unit == '\\' ? '/' : unit);
    };
    bool ended = false;  // a unit of 0 ends the name
    if (pos < enc_length) high = enc[pos++];
    while (!ended && pos < enc_length && units < length) {
        if (flag_bits == 0) {
            flag_byte = enc[pos++];
            flag_bits = 8;
            if (pos >= enc_length) break;
        }
        uint32_t unit = 0;
        switch (flag_byte >> 6) {
        case 0:
            unit = enc[pos++];
            ended = unit == 0;
            if (!ended) put(unit);
            break;
        case 1:
            unit = enc[pos++] | high << 8;
            ended = unit == 0;
            if (!ended) put(unit);
            break;
        case 2:
            if (pos + 1 >= enc_length) {
                ended = true;
                break;
            }
            unit = enc[pos] | static_cast<uint32_t>(enc[pos + 1]) << 8;
            pos += 2;
            ended = unit == 0;
            if (!ended) put(unit);
            break;
        default: {
            unsigned run = enc[pos++];
            unsigned correction = 0, run_high = 0;
            if ((run & 0x80) != 0) {
                if (pos >= enc_length) {
                    ended = true;
                    break;
                }
                correction = enc[pos++];
                run_high = high;
            }
            for (run = (run & 0x7f) + 2; run > 0 && units < length && !ended; --run) {
                unit = ((field[units] + correction) & 0xff) | run_high << 8;
                ended = unit == 0;
                if (!ended) put(unit);
            }
            break;
        }
        }
        flag_byte = (flag_byte << 2) & 0xff;
        flag_bits -= 2;
    }
    if (pending_high != 0) out += put_utf8(name + out, pending_high);
    *name_length = out;
    *encoding = name_encoding::utf8;
}

layout_refusal rar_layout_check(layout_bytes &bytes, int64_t mark, int version, bool *headers_encrypted) {
    rar_walk walk{};
    if (!path_set_init(walk.paths, 64)) {
        path_set_free(walk.paths);
        return LAYOUT_NO_MEMORY;
    }
    layout_refusal result = LAYOUT_NO_MEMORY;
    if (version == RAR_VERSION_5) {
        result = check_rar5(bytes, walk, mark + static_cast<int64_t>(sizeof RAR5_MARK), headers_encrypted);
    } else {
        walk.name = static_cast<unsigned char *>(std::malloc(RAR4_LONGEST_NAME));
        if (walk.name != nullptr)
            result = check_rar4(bytes, walk, mark + static_cast<int64_t>(sizeof RAR4_MARK), headers_encrypted);
    }
    // Two entries of one path, once the walk has found nothing else.
    if (result == LAYOUT_OK) {
        const int repeated = path_set_repeated(walk.paths);
        if (repeated == PATH_NO_MEMORY) result = LAYOUT_NO_MEMORY;
        if (repeated == PATH_TAKEN) result = LAYOUT_SAME_PATH;
    }
    std::free(walk.name);
    path_set_free(walk.paths);
    return result;
}
