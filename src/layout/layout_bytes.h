// Bytes of the archive file at any offset, for the layout check: through a
// read window, in place when the window holds them, read into it from that
// offset otherwise.
#pragma once

#include "sandbox/read_window.h"

#include <cstddef>
#include <cstdint>

// The longest run of bytes one request may ask for (the window's size): a
// central directory header with the longest name, extra field and comment
// (46 + 3 * 65535) fits.
constexpr size_t LAYOUT_LONGEST_REQUEST = 262144;

// Either a window over the file, or the whole file in memory (`whole`).
struct layout_bytes {
    read_window *window = nullptr;
    const char *whole = nullptr;  // the file's bytes, when it was read whole
    int64_t size = 0;             // the file's size
    bool read_failed = false;     // a read of the file failed (errno set)
};

// `length` bytes from `offset`, valid until the next request; nullptr when
// they do not all lie in the file, are too many, or cannot be read (then
// read_failed is set). A request that starts within the bytes the window
// holds, or right after them, reads on twice as far as the last read did,
// up to the window's size; any other reads little, as a jump to a far
// place of the file asks for only a record or two there.
inline const unsigned char *layout_bytes_at(layout_bytes &bytes, int64_t offset, size_t length);

// layout_bytes_at for bytes the window does not hold yet.
const unsigned char *layout_bytes_read(layout_bytes &bytes, int64_t offset, size_t length);

// Most requests fall in the window: those take no call at all.
inline const unsigned char *layout_bytes_at(layout_bytes &bytes, int64_t offset, size_t length) {
    if (offset < 0 || offset > bytes.size || length > LAYOUT_LONGEST_REQUEST ||
        static_cast<int64_t>(length) > bytes.size - offset)
        return nullptr;
    if (bytes.whole != nullptr) return reinterpret_cast<const unsigned char *>(bytes.whole + offset);
    const read_window &window = *bytes.window;
    if (offset >= window.buffer_offset &&
        offset + static_cast<int64_t>(length) <= window.buffer_offset + static_cast<int64_t>(window.buffer_length))
        return reinterpret_cast<const unsigned char *>(window.buffer + (offset - window.buffer_offset));
    return layout_bytes_read(bytes, offset, length);
}

// Whether [from, to) holds the start of a ZIP record (local header, central
// record, end record, Zip64 end record or locator) or a RAR mark, lying whole
// inside it. -1 when it cannot be read.
int layout_bytes_hold_marks(layout_bytes &bytes, int64_t from, int64_t to);

// Whether [from, to) holds a byte other than zero. -1 when it cannot be read.
int layout_bytes_hold_nonzero(layout_bytes &bytes, int64_t from, int64_t to);

inline uint16_t le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const unsigned char *p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}
