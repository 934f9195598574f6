/*
 * Reads a name one character at a time: bytes pass through next_byte, which maps or drops high
 * ones for unzip_msdos, and name_reader_next decodes what comes out as CP437 or UTF-8.
 */
#include "layout/entry_name_chars.h"

#include "layout/entry_path_hash.h"
#include "entry_path_tables.h"

namespace {

// The next byte after unzip's table, or -1 at the end.
int next_byte(name_reader &r) {
    while (r.at < r.length) {
        const unsigned char b = r.bytes[r.at++];
        if (r.encoding != name_encoding::unzip_msdos || b < 0x80U) return b;
        const unsigned char mapped = UNZIP_MSDOS_HIGH[b - 0x80U];
        if (mapped != 0) return mapped;
    }
    return -1;
}

}  // namespace

bool name_reader_next(name_reader &r, uint32_t &c) {
    const int b = next_byte(r);
    if (b < 0) return false;
    if (b < 0x80) {
        c = static_cast<uint32_t>(b);
        return true;
    }
    if (r.encoding == name_encoding::cp437) {
        c = CP437_HIGH[b - 0x80];
        return true;
    }
    size_t more = 0;
    uint32_t value = 0, least = 0;
    if (b >= 0xc2 && b <= 0xdf) {
        more = 1;
        value = static_cast<uint32_t>(b) & 0x1fU;
        least = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        more = 2;
        value = static_cast<uint32_t>(b) & 0x0fU;
        least = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        more = 3;
        value = static_cast<uint32_t>(b) & 0x07U;
        least = 0x10000;
    }
    // Set ahead of the checks, so that each early return below hands out the first byte as an
    // invalid one.
    c = PATH_INVALID_BYTE + static_cast<uint32_t>(b);
    if (more == 0) return true;
    // Looking ahead on a copy leaves `r` just after the first byte on failure: e2 82 41 gives
    // 0x1100e2, 0x110082, then 0x41.
    name_reader ahead = r;
    for (size_t i = 0; i < more; ++i) {
        const int k = next_byte(ahead);
        if (k < 0 || (k & 0xc0) != 0x80) return true;
        value = (value << 6) | (static_cast<uint32_t>(k) & 0x3fU);
    }
    // The first byte's range alone lets these through: e0 80 af decodes to 0x2f, below 0x800.
    if (value < least || value > 0x10ffffU || (value >= 0xd800U && value <= 0xdfffU)) return true;
    c = value;
    r = ahead;
    return true;
}

