/*
 * Finds the RAR mark and walks the archive's block headers, skipping over the data, to refuse
 * volumes and nonzero bytes after the end block. The caller takes the offset and version from
 * rar_find_mark and passes them to rar_layout_check, which steps over the mark and picks the walk
 * for that format. Both walks compute where the next block starts from the sizes in the current
 * header, and share the check of what follows the end block. Block checksums are not verified.
 */
#include "layout/rar_layout.h"

#include "layout/archive_layout.h"

#include <cstring>

namespace {

// The two marks differ from the seventh byte on, so no bytes can match both.
constexpr unsigned char RAR4_MARK[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x00};
constexpr unsigned char RAR5_MARK[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x01, 0x00};
// A self-extractor's stub is searched this far for the mark.
constexpr int64_t STUB_SEARCH_REACH = 1048576;
constexpr size_t STUB_SEARCH_PIECE = 65536;

// RAR v4 blocks.
constexpr size_t RAR4_BLOCK_SIZE = 7;
constexpr unsigned RAR4_MAIN = 0x73, RAR4_FILE = 0x74, RAR4_SERVICE = 0x7a, RAR4_END = 0x7b;
constexpr uint16_t RAR4_MAIN_VOLUME = 0x0001;
constexpr uint16_t RAR4_MAIN_ENCRYPTED_HEADERS = 0x0080;
// Either bit alone is enough for a refusal.
constexpr uint16_t RAR4_FILE_SPLIT = 0x0003;  // continued from or in another volume
constexpr uint16_t RAR4_FILE_LARGE = 0x0100;
constexpr uint16_t RAR4_END_NEXT_VOLUME = 0x0001;
constexpr uint16_t RAR4_LONG_BLOCK = 0x8000;

// RAR5 blocks.
constexpr uint64_t RAR5_MAIN = 1, RAR5_FILE = 2, RAR5_SERVICE = 3, RAR5_ENCRYPTION = 4, RAR5_END = 5;
constexpr uint64_t RAR5_HAS_EXTRA = 0x0001, RAR5_HAS_DATA = 0x0002;
constexpr uint64_t RAR5_SPLIT = 0x0008 | 0x0010;  // data from the previous or into the next volume
constexpr uint64_t RAR5_MAIN_VOLUME = 0x0001;
constexpr uint64_t RAR5_END_NEXT_VOLUME = 0x0001;
constexpr uint64_t RAR5_LONGEST_HEADER = 2 * 1024 * 1024;
// Ten bytes of seven bits each cover a 64-bit value.
constexpr size_t RAR5_LONGEST_VINT = 10;

int refuse(const char *text, const char **refusal) {
    *refusal = text;
    return LAYOUT_REFUSED;
}

// After the end of archive block: nothing, or zeros.
int check_after_end(layout_bytes &bytes, int64_t end, const char **refusal) {
    // The end block's declared sizes may reach past the file; nothing is left to look at then.
    if (end >= bytes.size) return LAYOUT_OK;
    const int found = layout_bytes_hold_nonzero(bytes, end, bytes.size);
    if (found < 0) return LAYOUT_READ_FAILED;
    return found > 0 ? refuse(LAYOUT_DATA_AFTER_END, refusal) : LAYOUT_OK;
}

// Walks the blocks from `at`. A walk that cannot go on (a cut or damaged
// header, encrypted headers) ends without a verdict: the reader reports those.
int check_rar4(layout_bytes &bytes, int64_t at, const char **refusal, bool *headers_encrypted) {
    for (;;) {
        // Eleven bytes take in the data size field too, but a seven-byte block may be the last
        // thing in the file, hence the second, shorter request.
        const unsigned char *p = layout_bytes_at(bytes, at, RAR4_BLOCK_SIZE + 4);
        if (p == nullptr) p = layout_bytes_at(bytes, at, RAR4_BLOCK_SIZE);
        if (p == nullptr) break;
        const unsigned type = p[2];
        const uint16_t flags = le16(p + 3), header_size = le16(p + 5);
        // A smaller size could not cover the fixed fields, and zero could keep the walk at the
        // same block forever. From here on each turn moves forward by at least 7 bytes.
        if (header_size < RAR4_BLOCK_SIZE) break;
        uint64_t data_size = 0;
        // File and service blocks always have a data size here; other blocks only when the flag
        // says so.
        if (type == RAR4_FILE || type == RAR4_SERVICE || (flags & RAR4_LONG_BLOCK) != 0) {
            p = layout_bytes_at(bytes, at, RAR4_BLOCK_SIZE + 4);
            if (p == nullptr) break;
            data_size = le32(p + 7);
            if ((type == RAR4_FILE || type == RAR4_SERVICE) && (flags & RAR4_FILE_LARGE) != 0) {
                p = layout_bytes_at(bytes, at, 36);
                if (p == nullptr) break;
                // The high half of the size: a low half of 16 and a high half of 1 make
                // 4294967312.
                data_size |= static_cast<uint64_t>(le32(p + 32)) << 32;
            }
        }
        // The volume flags are tested before the data size, so a volume is refused even when its
        // data is cut short.
        if (type == RAR4_MAIN && (flags & RAR4_MAIN_VOLUME) != 0) return refuse(LAYOUT_VOLUME, refusal);
        if (type == RAR4_FILE && (flags & RAR4_FILE_SPLIT) != 0) return refuse(LAYOUT_VOLUME, refusal);
        if (type == RAR4_END && (flags & RAR4_END_NEXT_VOLUME) != 0) return refuse(LAYOUT_VOLUME, refusal);
        // Keeps the sum below from overflowing. A `next` past the end of the file is harmless: the
        // next request gives nullptr and the walk ends.
        if (data_size > static_cast<uint64_t>(bytes.size)) break;
        // A block at 20 with a 40-byte header and 100 bytes of data puts the next one at 160.
        const int64_t next = at + header_size + static_cast<int64_t>(data_size);
        if (type == RAR4_END) return check_after_end(bytes, next, refusal);
        if (type == RAR4_MAIN && (flags & RAR4_MAIN_ENCRYPTED_HEADERS) != 0) {
            *headers_encrypted = true;
            break;
        }
        at = next;
    }
    // A null pointer can mean the end of the file or a failed read; read_failed tells them apart.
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

// Walks like check_rar4, but nearly every field has a variable length, so they must be taken
// strictly in order: type, flags, extra size, data size, then the field particular to the type.
int check_rar5(layout_bytes &bytes, int64_t at, const char **refusal, bool *headers_encrypted) {
    for (;;) {
        // CRC-32, then the header's size, then the header.
        const int64_t left = bytes.size - at;
        // Four bytes of CRC and at least one of size.
        if (left < 5) break;
        const size_t probe = left < static_cast<int64_t>(4 + RAR5_LONGEST_VINT) ? static_cast<size_t>(left)
                                                                                : 4 + RAR5_LONGEST_VINT;
        const unsigned char *p = layout_bytes_at(bytes, at, probe);
        if (p == nullptr) break;
        size_t pos = 4;
        uint64_t header_size = 0;
        // The size counts from the byte after the size field itself. Its upper limit also makes
        // the casts to signed types below exact.
        if (!take_vint(p, probe, &pos, &header_size) || header_size == 0 || header_size > RAR5_LONGEST_HEADER)
            break;
        const int64_t header_start = at + static_cast<int64_t>(pos);
        // Guarantees that header_end lies within the file, so the subtraction that checks
        // data_size cannot go negative.
        if (static_cast<int64_t>(header_size) > bytes.size - header_start) break;
        const size_t header_length = static_cast<size_t>(header_size);
        // A header may be longer than one request allows; its start is enough, since only the
        // leading fields are read.
        const size_t readable = header_length < LAYOUT_LONGEST_REQUEST ? header_length : LAYOUT_LONGEST_REQUEST;
        const unsigned char *h = layout_bytes_at(bytes, header_start, readable);
        if (h == nullptr) break;
        size_t hp = 0;
        uint64_t type = 0, flags = 0, extra_size = 0, data_size = 0, specific = 0;
        if (!take_vint(h, readable, &hp, &type) || !take_vint(h, readable, &hp, &flags)) break;
        // The extra size is not used, but must be taken to reach the fields behind it.
        if ((flags & RAR5_HAS_EXTRA) != 0 && !take_vint(h, readable, &hp, &extra_size)) break;
        if ((flags & RAR5_HAS_DATA) != 0 && !take_vint(h, readable, &hp, &data_size)) break;
        // The headers that follow are encrypted, so the walk cannot read them.
        if (type == RAR5_ENCRYPTION) {
            *headers_encrypted = true;
            break;
        }
        if ((type == RAR5_FILE || type == RAR5_SERVICE) && (flags & RAR5_SPLIT) != 0)
            return refuse(LAYOUT_VOLUME, refusal);
        // When this field cannot be taken, the volume test is skipped and the walk goes on.
        if ((type == RAR5_MAIN || type == RAR5_END) && take_vint(h, readable, &hp, &specific)) {
            if (type == RAR5_MAIN && (specific & RAR5_MAIN_VOLUME) != 0) return refuse(LAYOUT_VOLUME, refusal);
            if (type == RAR5_END && (specific & RAR5_END_NEXT_VOLUME) != 0) return refuse(LAYOUT_VOLUME, refusal);
        }
        const int64_t header_end = header_start + static_cast<int64_t>(header_size);
        if (data_size > static_cast<uint64_t>(bytes.size - header_end)) break;
        const int64_t next = header_end + static_cast<int64_t>(data_size);
        if (type == RAR5_END) return check_after_end(bytes, next, refusal);
        at = next;
    }
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}

// Which mark, if any, starts at p (length bytes available).
int mark_at(const unsigned char *p, size_t length) {
    if (length >= sizeof RAR5_MARK && std::memcmp(p, RAR5_MARK, sizeof RAR5_MARK) == 0) return RAR_VERSION_5;
    if (length >= sizeof RAR4_MARK && std::memcmp(p, RAR4_MARK, sizeof RAR4_MARK) == 0) return RAR_VERSION_4;
    return 0;
}

}  // namespace

int64_t rar_find_mark(layout_bytes &bytes, int *version) {
    // A file of seven bytes can still hold the v4 mark; anything shorter returns below, before the
    // program test reads four bytes.
    const size_t head = bytes.size < 8 ? static_cast<size_t>(bytes.size) : 8;
    const unsigned char *p = layout_bytes_at(bytes, 0, head);
    if (p == nullptr || head < sizeof RAR4_MARK) return -1;
    *version = mark_at(p, head);
    if (*version != 0) return 0;
    // Self-extractors: the archive follows a Windows or ELF program.
    const bool program = (p[0] == 'M' && p[1] == 'Z') || std::memcmp(p, "\x7f" "ELF", 4) == 0;
    if (!program) return -1;
    const int64_t reach = bytes.size < STUB_SEARCH_REACH ? bytes.size : STUB_SEARCH_REACH;
    // Each piece carries eight bytes more than the step, so a mark that starts at 65535 is seen
    // whole in the first piece, while one at 65536 is left to the second.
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

int rar_layout_check(layout_bytes &bytes, int64_t mark, int version, const char **refusal, bool *headers_encrypted) {
    // Any version other than 5 is walked as v4, so pass only a version that rar_find_mark set
    // along with an offset.
    if (version == RAR_VERSION_5)
        return check_rar5(bytes, mark + static_cast<int64_t>(sizeof RAR5_MARK), refusal, headers_encrypted);
    return check_rar4(bytes, mark + static_cast<int64_t>(sizeof RAR4_MARK), refusal, headers_encrypted);
}
