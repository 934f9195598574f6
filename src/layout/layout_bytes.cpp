#include "layout/layout_bytes.h"

#include "layout/zip_records.h"
#include "sandbox/read_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Gaps are scanned in pieces this long, each overlapping the next by the
// length of the longest mark less one.
constexpr size_t SCAN_PIECE = 65536;
constexpr size_t LAYOUT_READ_SIZE = 65536;
constexpr size_t LONGEST_MARK = 6;
static_assert(SCAN_PIECE + LONGEST_MARK <= LAYOUT_LONGEST_REQUEST, "a piece is one request");
static_assert(LAYOUT_LONGEST_REQUEST <= MAX_READ_BLOCK_SIZE, "a request fits the window");

// A ZIP record's signature, or the start of a RAR mark (the bytes RAR v4
// and RAR5 marks share).
bool is_mark(const unsigned char *p, size_t available) {
    if (available >= 4 && p[0] == 'P' && p[1] == 'K') return zip_is_record_signature(p);
    return available >= 6 && std::memcmp(p, "Rar!\x1a\x07", 6) == 0;
}

// Calls `look` on the pieces of [from, to); stops at the first piece for
// which it returns true. Returns 1 then, 0 after the last piece, -1 when a
// piece cannot be read.
template <typename Look>
int scan_pieces(layout_bytes &bytes, int64_t from, int64_t to, size_t overlap, Look look) {
    // With an overlap of 5, a range of 100000 bytes is read as 65541 bytes from 0, then 34464 from
    // 65536. An empty range gives 0.
    while (from < to) {
        const int64_t left = to - from;
        const size_t length = left < static_cast<int64_t>(SCAN_PIECE + overlap)
                                  ? static_cast<size_t>(left)
                                  : SCAN_PIECE + overlap;
        const unsigned char *p = layout_bytes_at(bytes, from, length);
        if (p == nullptr) return -1;
        if (look(p, length)) return 1;
        // Without this stop, stepping back by the overlap would look at the last few bytes
        // forever.
        if (static_cast<int64_t>(length) == left) break;
        from += static_cast<int64_t>(length - overlap);
    }
    return 0;
}

}  // namespace

const unsigned char *layout_bytes_read(layout_bytes &bytes, int64_t offset, size_t length) {
    read_window &window = *bytes.window;
    const int64_t held_end = window.buffer_offset + static_cast<int64_t>(window.buffer_length);
    const bool onward = window.buffer_length > 0 && offset >= window.buffer_offset && offset <= held_end;
    // Reading onward after a 16384-byte block asks for 32768, then 65536 and no more; only a
    // longer request goes beyond that.
    size_t block = onward ? std::min(2 * window.block_size, LAYOUT_READ_SIZE) : static_cast<size_t>(READ_BLOCK_SIZE);
    block = std::max(block, length);
    // layout_bytes_at has checked that the request lies in the file, so this never cuts the block
    // below `length`.
    if (static_cast<int64_t>(block) > bytes.size - offset) block = static_cast<size_t>(bytes.size - offset);
    // The window is emptied before reading, so that after a failure it claims only the bytes that
    // did arrive.
    window.buffer_offset = offset;
    window.buffer_length = 0;
    window.block_size = block;
    while (window.buffer_length < block) {
        const ssize_t n = pread(window.fd, window.buffer + window.buffer_length, block - window.buffer_length,
                                offset + static_cast<int64_t>(window.buffer_length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bytes.read_failed = true;
        // Zero means the file ended earlier than its recorded size; read_failed is then not set by
        // this read.
        if (n <= 0) break;
        window.buffer_length += static_cast<size_t>(n);
    }
    if (window.buffer_length < length) return nullptr;
    return reinterpret_cast<const unsigned char *>(window.buffer);
}

int layout_bytes_hold_marks(layout_bytes &bytes, int64_t from, int64_t to) {
    return scan_pieces(bytes, from, to, LONGEST_MARK - 1, [](const unsigned char *p, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = p[i];
            if ((c == 'P' || c == 'R') && is_mark(p + i, length - i)) return true;
        }
        return false;
    });
}

int layout_bytes_hold_nonzero(layout_bytes &bytes, int64_t from, int64_t to) {
    // A single byte cannot straddle two pieces, so no overlap is needed.
    return scan_pieces(bytes, from, to, 0, [](const unsigned char *p, size_t length) {
        for (size_t i = 0; i < length; ++i)
            if (p[i] != 0) return true;
        return false;
    });
}
