// The characters of a name's segment in the character set it is read in
// (layout/entry_path.h): CP437, UTF-8, or UTF-8 after unzip's table for
// names made on MS-DOS and OS/2.
#pragma once

#include "layout/entry_path.h"

#include <cstddef>
#include <cstdint>

// A segment's characters one at a time, in the name's encoding. For
// unzip_msdos each byte first goes through unzip's table (a 0 there drops
// the byte), and the bytes that come out are read as UTF-8.
struct name_reader {
    const unsigned char *bytes = nullptr;
    size_t length = 0;
    size_t at = 0;
    name_encoding encoding = name_encoding::utf8;
};

// The next character, false at the end of the segment. A byte that starts
// no well-formed UTF-8 sequence (overlong forms, surrogates and values past
// U+10FFFF included) is a character of its own, PATH_INVALID_BYTE + b
// (layout/entry_path_hash.h).
bool name_reader_next(name_reader &r, uint32_t &c);
