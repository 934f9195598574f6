// The paths entry names reach (layout/entry_path.h): pairs of names that
// every extractor writes to one path, their near twins that it does not,
// and the set that finds the second entry of a path.
#include "layout/entry_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr name_encoding CP437 = name_encoding::cp437;
constexpr name_encoding UTF8 = name_encoding::utf8;

uint64_t hash_of(const std::string &name, name_encoding encoding, bool *empty) {
    return entry_path_hash(reinterpret_cast<const unsigned char *>(name.data()), name.size(), encoding, empty);
}

int add(path_set &set, const std::string &name, bool directory, name_encoding encoding = UTF8) {
    return path_set_add(set, reinterpret_cast<const unsigned char *>(name.data()), name.size(), encoding, directory);
}

struct name_pair {
    const char *a;
    name_encoding a_encoding;
    const char *b;
    name_encoding b_encoding;
    bool same;
};

// Each pair that meets has a near twin below it that does not.
constexpr name_pair PAIRS[] = {
    {"a/./b", UTF8, "a/b", UTF8, true},
    {"a/./b", UTF8, "a/.b", UTF8, false},
    {"./a", UTF8, "a", UTF8, true},
    {"a//b", UTF8, "a/b", UTF8, true},
    {"a//b", UTF8, "ab", UTF8, false},
    {"/a", UTF8, "a", UTF8, true},
    {"///a/", UTF8, "a", UTF8, true},
    {"/a", UTF8, "a/a", UTF8, false},
    {"C:a", UTF8, "a", UTF8, true},
    {"c:/a", UTF8, "a", UTF8, true},
    {"/C:/a", UTF8, "a", UTF8, true},
    {"C:D:a", UTF8, "a", UTF8, true},
    {"x/C:a", UTF8, "x/a", UTF8, false},  // a drive letter only at the start
    {"1:a", UTF8, "a", UTF8, false},
    {"../a", UTF8, "a", UTF8, true},
    {"../../a/../b", UTF8, "a/b", UTF8, true},
    {"a/../b", UTF8, "a/b", UTF8, true},  // unzip, 7-Zip and zipfile drop the segment, no more
    {"a/../b", UTF8, "b", UTF8, false},
    {".../a", UTF8, "a", UTF8, false},
    {"a./b", UTF8, "a/b", UTF8, false},
    {"a/b/", UTF8, "a/b", UTF8, true},
    {"a", UTF8, "a", CP437, true},
    // CP437 0x81 is u with diaeresis, the UTF-8 name its composed and its decomposed form.
    {"\x81", CP437, "\xc3\xbc", UTF8, true},
    {"\x81", CP437, "u\xcc\x88", UTF8, true},
    {"\x81", CP437, "\x81", UTF8, false},  // invalid UTF-8: a byte of its own
    {"\x81", CP437, "\x9a", CP437, false},  // U with diaeresis
    {"\xc3\xbc", UTF8, "\xc3\x9c", UTF8, false},
    {"caf\xc3\xa9.txt", UTF8, "cafe\xcc\x81.txt", UTF8, true},
    {"caf\xc3\xa9.txt", UTF8, "cafe\xcc\x80.txt", UTF8, false},
    // a with dot below and acute, its marks in either order and composed.
    {"a\xcc\x81\xcc\xa3", UTF8, "a\xcc\xa3\xcc\x81", UTF8, true},
    {"\xe1\xba\xa1\xcc\x81", UTF8, "a\xcc\x81\xcc\xa3", UTF8, true},
    // Two marks of one class keep their order.
    {"a\xcc\x81\xcc\x80", UTF8, "a\xcc\x80\xcc\x81", UTF8, false},
    // The Kelvin and Angstrom signs decompose to K and A with ring.
    {"\xe2\x84\xaa", UTF8, "K", UTF8, true},
    {"\xe2\x84\xab", UTF8, "\xc3\x85", UTF8, true},
    // Hangul: the syllable GAG, its jamo, and GA.
    {"\xea\xb0\x81", UTF8, "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", UTF8, true},
    {"\xea\xb0\x80", UTF8, "\xe1\x84\x80\xe1\x85\xa1", UTF8, true},
    {"\xea\xb0\x81", UTF8, "\xea\xb0\x80", UTF8, false},
    // A character from the upper planes, composed from one of them.
    {"\xf0\x91\x84\xae", UTF8, "\xf0\x91\x84\xb1\xf0\x91\x84\xa7", UTF8, true},
    // Overlong and surrogate forms are bytes of their own.
    {"a\xc0\xaf" "b", UTF8, "a/b", UTF8, false},
    {"\xed\xa0\x80", UTF8, "\xef\xbf\xbd", UTF8, false},
    // Case is kept.
    {"A", UTF8, "a", UTF8, false},
    {"README.TXT", CP437, "readme.txt", CP437, false},
    {"\xc3\x9c", UTF8, "\x9a", CP437, true},
};

TEST(EntryPath, PairsMeetOrNot) {
    for (const name_pair &p : PAIRS) {
        bool empty_a = true, empty_b = true;
        const uint64_t a = hash_of(p.a, p.a_encoding, &empty_a);
        const uint64_t b = hash_of(p.b, p.b_encoding, &empty_b);
        EXPECT_FALSE(empty_a) << p.a;
        EXPECT_FALSE(empty_b) << p.b;
        EXPECT_EQ(a == b, p.same) << "\"" << p.a << "\" and \"" << p.b << "\"";
        EXPECT_EQ(a & 1, 0U) << p.a;
    }
}

TEST(EntryPath, NamesThatReachNoPath) {
    for (const char *name : {"", "/", ".", "./", "..", "../..", "//./../", "C:", "C:/", "c:.."}) {
        bool empty = false;
        hash_of(name, UTF8, &empty);
        EXPECT_TRUE(empty) << name;
    }
    for (const char *name : {"...", ". /", "C", ":"}) {
        bool empty = true;
        hash_of(name, UTF8, &empty);
        EXPECT_FALSE(empty) << name;
    }
}

// A run of more combining marks than the normalizer holds at once is still
// one path in either spelling as long as the marks are one class.
TEST(EntryPath, LongRunsOfMarks) {
    std::string composed = "\xc3\xa9", decomposed = "e\xcc\x81";
    for (int i = 0; i < 100; ++i) {
        composed += "\xcc\x81";
        decomposed += "\xcc\x81";
    }
    bool empty = false;
    EXPECT_EQ(hash_of(composed, UTF8, &empty), hash_of(decomposed, UTF8, &empty));
    EXPECT_NE(hash_of(composed, UTF8, &empty), hash_of(composed + "\xcc\x81", UTF8, &empty));
}

struct set_case {
    const char *first;
    bool first_directory;
    const char *second;
    bool second_directory;
    int result;
};

constexpr set_case SET_CASES[] = {
    {"a", false, "a", false, PATH_TAKEN},
    {"a/", true, "a/", true, PATH_NEW},  // jars repeat directories
    {"a/", true, "./a/", true, PATH_NEW},
    {"a/", true, "a", false, PATH_TAKEN},
    {"a", false, "a/", true, PATH_TAKEN},
    {"a", false, "b", false, PATH_NEW},
    {"a", false, "a/b", false, PATH_NEW},
    {"..", false, "../", true, PATH_NEW},  // neither reaches a path
    {"", false, "/", false, PATH_NEW},
};

TEST(PathSet, SecondEntryOfAPath) {
    for (const set_case &c : SET_CASES) {
        path_set set{};
        ASSERT_TRUE(path_set_init(set, 2));
        EXPECT_EQ(add(set, c.first, c.first_directory), PATH_NEW) << c.first;
        EXPECT_EQ(add(set, c.second, c.second_directory), c.result) << c.first << " then " << c.second;
        path_set_free(set);
        EXPECT_EQ(set.slots, nullptr);
    }
}

// A directory reached again stays a directory: a file after it is refused.
TEST(PathSet, DirectoryThriceThenFile) {
    path_set set{};
    ASSERT_TRUE(path_set_init(set, 0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(add(set, "META-INF/", true), PATH_NEW);
    EXPECT_EQ(add(set, "META-INF", false), PATH_TAKEN);
    path_set_free(set);
}

// A set told of few entries grows past them and still finds the first.
TEST(PathSet, GrowsAndFindsEarlyPaths) {
    path_set set{};
    ASSERT_TRUE(path_set_init(set, 1));
    const size_t first_capacity = set.capacity;
    constexpr int COUNT = 20000;
    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(add(set, "d" + std::to_string(i / 100) + "/f" + std::to_string(i), false), PATH_NEW) << i;
    EXPECT_GT(set.capacity, first_capacity);
    EXPECT_EQ(set.used, static_cast<size_t>(COUNT));
    EXPECT_LE(set.capacity, static_cast<size_t>(COUNT) * 4);  // 8 bytes a slot: at most 32 bytes a path
    for (int i = 0; i < COUNT; i += 997)
        EXPECT_EQ(add(set, "./d" + std::to_string(i / 100) + "//f" + std::to_string(i), false), PATH_TAKEN) << i;
    path_set_free(set);
}

// Told of 100,000 entries, the set takes 8.5 bytes a path, and holds them
// without growing.
TEST(PathSet, SizedForTheDeclaredCount) {
    path_set set{};
    ASSERT_TRUE(path_set_init(set, 100000));
    const size_t capacity = set.capacity;
    EXPECT_LE(capacity, 106700U);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(add(set, "e" + std::to_string(i), i % 2 == 0), PATH_NEW) << i;
    EXPECT_EQ(set.capacity, capacity);
    EXPECT_EQ(add(set, "e99999", false), PATH_TAKEN);
    EXPECT_EQ(add(set, "e99998/", true), PATH_NEW);
    EXPECT_EQ(add(set, "e99998", false), PATH_TAKEN);
    path_set_free(set);
}

}  // namespace
