// The names of RAR entries as the RAR tools and unar read them, and the
// paths they reach: a RAR v4 name field in its plain or its Unicode form, a
// RAR5 name in UTF-8.
#include "layout/rar_layout.h"
#include "layout/rar_walk.h"

#include <cstring>

namespace {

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

// Adds an entry's name to the paths: LAYOUT_OK or LAYOUT_NO_MEMORY (two
// entries of one path are found once the walk is over).
layout_refusal add_path(rar_walk &walk, const unsigned char *name, size_t length, name_encoding encoding, bool directory) {
    return path_set_add(walk.paths, name, length, encoding, directory) == PATH_NO_MEMORY ? LAYOUT_NO_MEMORY
                                                                                          : LAYOUT_OK;
}

}  // namespace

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

layout_refusal rar4_add_name(rar_walk &walk, const unsigned char *field, size_t length, bool unicode,
                             bool directory) {
    size_t name_length = 0;
    name_encoding encoding = name_encoding::cp437;
    rar4_decode_name(field, length, unicode, walk.name, &name_length, &encoding);
    if (encoding == name_encoding::utf8) return add_path(walk, walk.name, name_length, encoding, directory);
    // A plain name is in the writer's character set: an MS-DOS code page to
    // the RAR tools on the system that wrote it, its bytes as they stand to
    // those on Linux. It reaches the paths of both.
    const entry_name names[] = {{walk.name, name_length, name_encoding::cp437},
                                {walk.name, name_length, name_encoding::utf8}};
    return path_set_add_names(walk.paths, names, 2, directory) == PATH_NO_MEMORY ? LAYOUT_NO_MEMORY : LAYOUT_OK;
}

// A backslash, which unar takes for a separator and the archive reader and
// the RAR tools on Unix keep, or the RAR tools turn into `_` for a name made
// on Windows, refuses the name whether it holds a slash or not.
layout_refusal rar5_add_name(rar_walk &walk, const unsigned char *name, size_t length, bool directory) {
    if (std::memchr(name, 0, length) != nullptr) return LAYOUT_NAME_NUL;
    if (std::memchr(name, '\\', length) != nullptr) return LAYOUT_NAME_BACKSLASH;
    return add_path(walk, name, length, name_encoding::utf8, directory);
}
