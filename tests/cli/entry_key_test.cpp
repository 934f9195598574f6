/*
 * Pins down the text form of entry keys, which is padded Base64 of the raw name bytes, and the
 * letter that classifies an archive entry. The key tests go through two helpers that turn the
 * malloc'ed results into std::string and free them, so no test handles that memory itself.
 * Decoding is held to be looser than encoding: several keys the encoder would not produce are
 * accepted, while a wrong length or a foreign character is refused.
 */
#include "cli/entry_key.h"
#include "entry/entry_type.h"

#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string encode(const std::string &name) {
    char *key = encode_entry_key(name.data(), name.size());
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
    // function that returns a string. The next line therefore still has to cope with nullptr.
    EXPECT_NE(key, nullptr);
    std::string text = key != nullptr ? key : "";
    std::free(key);
    return text;
}

// Decodes `key`; `valid` tells whether the key was accepted.
std::string decode(const char *key, bool &valid) {
    const decoded_key decoded = decode_entry_key(key);
    valid = decoded.bytes != nullptr;
    // A refused key also gives an empty string, so callers must look at `valid` and not at the
    // text alone.
    if (!valid) return {};
    EXPECT_EQ(decoded.bytes[decoded.length], '\0');
    // Built from the length, because a name may contain zero bytes.
    std::string name(decoded.bytes, decoded.length);
    std::free(decoded.bytes);
    return name;
}

// Names of 1, 2 and 3 bytes end in two, one and no padding signs. Bytes 09 0A FF split into the
// six-bit values 2, 16, 43 and 63, hence "CQr/"; FB EF BE gives 62 four times, hence "++++".
TEST(EntryKey, EncodesNamesOfEveryRemainder) {
    const struct {
        std::string name;
        const char *key;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"dir/file.txt", "ZGlyL2ZpbGUudHh0"},
        {std::string("\t\n\xFF", 3), "CQr/"},
        {std::string("\0", 1), "AA=="},
        {"\xFB\xEF\xBE", "++++"},
        {"\xFF\xFF\xFF", "////"},
    };
    for (const auto &c : cases) EXPECT_EQ(encode(c.name), c.key) << c.key;
}

TEST(EntryKey, RoundTripsEveryByteValueAndLength) {
    std::string name;
    for (int i = 0; i < 256; ++i) name.push_back(static_cast<char>(i));
    for (size_t n = 0; n <= name.size(); n += 1) {
        if (n == 0) continue;  // the empty key is not a valid key
        // Takes the last n bytes: n = 1 is FF alone, n = 256 is every value from 00 up.
        const std::string part = name.substr(256 - n);
        bool valid = false;
        // The string from encode is a temporary that lives to the end of the full expression, so
        // its c_str() stays valid while decode runs.
        EXPECT_EQ(decode(encode(part).c_str(), valid), part);
        EXPECT_TRUE(valid);
    }
    bool valid = false;
    EXPECT_EQ(decode(encode("name\twith\nnewline\xFF").c_str(), valid), "name\twith\nnewline\xFF");
    EXPECT_TRUE(valid);
}

// In "QR==" the values 16 and 17 give the bits 010000 010001: the first eight are 'A' and the last
// four, 0001, are dropped. Padding takes away at most two of a group's three bytes, so "A===" and
// "====" still decode to one zero byte.
TEST(EntryKey, DecodesLeniently) {
    const struct {
        const char *key;
        std::string name;
    } cases[] = {
        {"QQ==", "A"},
        {"QUJD", "ABC"},
        {"A===", std::string("\0", 1)},
        {"QR==", "A"},                                  // bits beyond the length are ignored
        {"QUI=", "AB"},
        {"QUJ=", "AB"},
        {"Q=JD", std::string("@\x02\x43", 3)},          // "=" inside decodes as zero
        {"====", std::string("\0", 1)},
        {"QUJDQQ==", "ABCA"},
        {"AAAA", std::string("\0\0\0", 3)},
    };
    for (const auto &c : cases) {
        bool valid = false;
        EXPECT_EQ(decode(c.key, valid), c.name) << c.key;
        EXPECT_TRUE(valid) << c.key;
    }
}

TEST(EntryKey, RejectsMalformedKeys) {
    const char *cases[] = {
        "", "Q", "QQ", "QQ=", "QUJDQ", "QUJDQQ=",  // lengths 0..3, 5, 7
        "QQ =", "QQ-=", "QQ_=", "QQ\n=", "QUJ\t",  // outside the alphabet
        "QUJ\x80", "\xC3\xA9QQ", "QUJD\xFF\xFF\xFF\xFF",
    };
    for (const char *key : cases) {
        // Starts as true, so the test passes only if decode sets it to false.
        bool valid = true;
        decode(key, valid);
        EXPECT_FALSE(valid) << '"' << key << '"';
    }
}

// A null link is not set on the entry at all, whereas "" is set as an empty target; the two give
// different letters for a symbolic link.
struct entry_case {
    const char *what;
    unsigned type;
    const char *symlink;
    const char *hardlink;
    char letter;
};

TEST(EntryType, ClassifiesByLinkThenTypeBits) {
    const entry_case cases[] = {
        {"regular file", AE_IFREG, nullptr, nullptr, 'F'},
        {"no type bits", 0, nullptr, nullptr, 'F'},
        {"directory", AE_IFDIR, nullptr, nullptr, 'D'},
        {"symbolic link", AE_IFLNK, "target", nullptr, 'L'},
        {"symbolic link, empty target", AE_IFLNK, "", nullptr, 'L'},
        {"hard link with regular type bits", AE_IFREG, nullptr, "other", 'L'},
        {"symbolic link type without a target", AE_IFLNK, nullptr, nullptr, 'S'},
        {"character device", AE_IFCHR, nullptr, nullptr, 'S'},
        {"block device", AE_IFBLK, nullptr, nullptr, 'S'},
        {"fifo", AE_IFIFO, nullptr, nullptr, 'S'},
        {"socket", AE_IFSOCK, nullptr, nullptr, 'S'},
        {"unnamed type bits", 0xE000, nullptr, nullptr, 'S'},
    };
    for (const auto &c : cases) {
        archive_entry *entry = archive_entry_new();
        ASSERT_NE(entry, nullptr);
        archive_entry_set_pathname(entry, "x");
        archive_entry_set_filetype(entry, c.type);
        // The setters are skipped for null, so that the entry really has no link and its type bits
        // alone decide.
        if (c.symlink != nullptr) archive_entry_set_symlink(entry, c.symlink);
        if (c.hardlink != nullptr) archive_entry_set_hardlink(entry, c.hardlink);
        EXPECT_EQ(entry_type_letter(entry), c.letter) << c.what;
        archive_entry_free(entry);
    }
}

}  // namespace
