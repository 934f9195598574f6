// RAR v4 names as the RAR tools and unar decode them (rar4_decode_name):
// the plain field, UTF-8 under the Unicode flag without a NUL, and each
// code of the encoded Unicode form after the NUL.
#include "layout/rar_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct name_case {
    const char *what;
    std::string field;
    bool unicode;
    std::string name;  // UTF-8, or the plain bytes
    name_encoding encoding;
};

// The field's plain name, its NUL, then the encoded form.
std::string encoded(const std::string &plain, const std::string &form) {
    return plain + std::string(1, '\0') + form;
}

const name_case CASES[] = {
    {"a plain name, backslashes made slashes", "dir\\a.txt", false, "dir/a.txt", name_encoding::cp437},
    {"a plain name keeps its bytes", "caf\x82.txt", false, "caf\x82.txt", name_encoding::cp437},
    {"the Unicode flag without a NUL: UTF-8", "\xc3\xa9.txt", true, "\xc3\xa9.txt", name_encoding::utf8},
    {"a plain name before a NUL without the flag", encoded("a.txt", "\x00\xaa"), false, "a.txt",
     name_encoding::cp437},
    // High byte 0, one flag byte of codes 2 2 2 0: three two-byte units, one of one byte.
    {"two-byte units and a one-byte unit", encoded("?ab", std::string("\x00\xa8\xe9\x00" "a\x00" "b\x00" "c", 9)),
     true, "\xc3\xa9" "abc", name_encoding::utf8},
    // High byte 0x04, code 1: the byte 0x14 and the high byte, U+0414.
    {"a unit of one byte and the high byte", encoded("?", std::string("\x04\x40\x14", 3)), true, "\xd0\x94",
     name_encoding::utf8},
    // Code 3, run of 5 + 2 units copied from the plain name.
    {"a run copied from the plain name", encoded("abc.txt", std::string("\x00\xc0\x05", 3)), true, "abc.txt",
     name_encoding::utf8},
    // Code 3 with a correction of 0x30 and the high byte 0x04: U+0440 U+0441.
    {"a run with a correction and the high byte", encoded("\x10\x11", std::string("\x04\xc0\x80\x30", 4)), true,
     "\xd1\x80\xd1\x81", name_encoding::utf8},
    // Code 2 twice: a surrogate pair, U+1F600.
    {"a surrogate pair", encoded("?", std::string("\x00\xa0\x3d\xd8\x00\xde", 6)), true, "\xf0\x9f\x98\x80",
     name_encoding::utf8},
    {"a backslash unit becomes a slash", encoded("a?b", std::string("\x00\xa8" "a\x00\\\x00" "b\x00", 8)), true,
     "a/b", name_encoding::utf8},
    {"a zero unit ends the name", encoded("ab", std::string("\x00\xa0" "a\x00\x00\x00", 6)), true, "a",
     name_encoding::utf8},
    {"a two-byte unit cut short ends the name", encoded("ab", std::string("\x00\xa0" "a\x00" "b", 5)), true, "a",
     name_encoding::utf8},
    {"no encoded form after the NUL", encoded("ab", ""), true, "", name_encoding::utf8},
};

TEST(Rar4Names, DecodeAsTheRarToolsDo) {
    unsigned char *out = static_cast<unsigned char *>(std::malloc(RAR4_LONGEST_NAME));
    ASSERT_NE(out, nullptr);
    for (const name_case &c : CASES) {
        SCOPED_TRACE(c.what);
        size_t length = 12345;
        name_encoding encoding = c.encoding == name_encoding::utf8 ? name_encoding::cp437 : name_encoding::utf8;
        rar4_decode_name(reinterpret_cast<const unsigned char *>(c.field.data()), c.field.size(), c.unicode, out,
                         &length, &encoding);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), length), c.name);
        EXPECT_EQ(encoding, c.encoding);
    }
    std::free(out);
}

// The longest field, all of it two-byte units of U+FFFF, fills the room.
TEST(Rar4Names, TheLongestFieldFitsItsRoom) {
    std::string field = encoded("", std::string(1, '\0'));
    while (field.size() + 9 <= RAR4_LONGEST_FIELD) field += std::string("\xaa\xff\xff\xff\xff\xff\xff\xff\xff", 9);
    unsigned char *out = static_cast<unsigned char *>(std::malloc(RAR4_LONGEST_NAME));
    ASSERT_NE(out, nullptr);
    size_t length = 0;
    name_encoding encoding = name_encoding::cp437;
    rar4_decode_name(reinterpret_cast<const unsigned char *>(field.data()), field.size(), true, out, &length,
                     &encoding);
    EXPECT_EQ(length, 3 * ((field.size() - 2) / 9 * 4));
    EXPECT_LE(length, RAR4_LONGEST_NAME);
    std::free(out);
}

}  // namespace
