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
constexpr name_encoding UNZIP = name_encoding::unzip_msdos;

// The hashes of the paths a name reaches.
std::vector<uint64_t> hashes_of(const std::string &name, name_encoding encoding) {
    uint64_t hashes[2] = {};
    const size_t count =
        entry_path_hashes(reinterpret_cast<const unsigned char *>(name.data()), name.size(), encoding, hashes);
    return std::vector<uint64_t>(hashes, hashes + count);
}

bool meet(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    for (const uint64_t x : a)
        for (const uint64_t y : b)
            if (x == y) return true;
    return false;
}

int add_only(path_set &set, const std::string &name, bool directory, name_encoding encoding = UTF8) {
    return path_set_add(set, reinterpret_cast<const unsigned char *>(name.data()), name.size(), encoding, directory);
}

// Adds the name, then tells whether two entries of the set reach one path.
int add(path_set &set, const std::string &name, bool directory, name_encoding encoding = UTF8) {
    const int added = add_only(set, name, directory, encoding);
    return added == PATH_NEW ? path_set_repeated(set) : added;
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
    {"x/C:a", UTF8, "x/a", UTF8, true},  // unar drops it before any segment
    {"x/1:a", UTF8, "x/a", UTF8, false},
    {"1:a", UTF8, "a", UTF8, false},
    {"C::a", UTF8, ":a", UTF8, true},
    {"../a", UTF8, "a", UTF8, true},
    {"../../a/../b", UTF8, "a/b", UTF8, true},
    {"a/../b", UTF8, "a/b", UTF8, true},  // unzip, 7-Zip and zipfile drop the segment
    {"a/../b", UTF8, "b", UTF8, true},    // unar and Java climb out of a/
    {"a/../b", UTF8, "c/b", UTF8, false},
    {"a/b/../../c", UTF8, "c", UTF8, true},
    {"a/b/../../c", UTF8, "b/c", UTF8, false},
    {"a/b/../../c", UTF8, "a/b/c", UTF8, true},
    {"a/../../b", UTF8, "b", UTF8, true},
    {"a/x/../b", UTF8, "a/b", UTF8, true},
    {"a/x/../b", UTF8, "x/b", UTF8, false},
    {".../a", UTF8, "a", UTF8, true},  // to jar
    {"x/..../a", UTF8, "a", UTF8, true},
    {"x/.../a", UTF8, "x/a", UTF8, false},
    {"a/...", UTF8, "a", UTF8, false},  // a last segment of dots is a name
    {"x.../a", UTF8, "a", UTF8, false},
    {"a./b", UTF8, "a/b", UTF8, false},
    {"a/b/", UTF8, "a/b", UTF8, true},
    {"a\\b/c", UTF8, "a/b/c", UTF8, true},  // unar
    {"a\\b/c", UTF8, "ab/c", UTF8, false},
    {"a\\..\\b/c", CP437, "b/c", UTF8, true},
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
    // unzip's table for names made on MS-DOS: dotless i to i, 0x98 to
    // nothing, box drawing to +, and Latin-1 bytes read as UTF-8 after it.
    {"f\xd5le", UNZIP, "file", UTF8, true},
    {"f\xd4le", UNZIP, "file", UTF8, false},
    {"a\x98" "b", UNZIP, "ab", UTF8, true},
    {"a/\x98/b", UNZIP, "a/b", UTF8, true},
    {"a/\x98..\x98/b", UNZIP, "b", UTF8, true},
    {"\xda\xc0", UNZIP, "++", UTF8, true},
    {"\x81", UNZIP, "\xfc", UTF8, true},
    {"\x81", UNZIP, "\xc3\xbc", UTF8, false},
    {"\x86\xb0\xae", UNZIP, "\xe5\xa6\xab", UTF8, true},  // 0xe5 0xa6 0xab: one CJK ideograph
    {"\x86\xb0", UNZIP, "\xe5\xa6", UTF8, true},
    {"\x86\xb0", UNZIP, "\xe5", UTF8, false},
    {"\xc3\xa9", UNZIP, "+\xae", UTF8, true},  // a UTF-8 name made on MS-DOS
    {"\xd5:x", UNZIP, "x", UTF8, true},
    // Case is kept.
    {"A", UTF8, "a", UTF8, false},
    {"README.TXT", CP437, "readme.txt", CP437, false},
    {"\xc3\x9c", UTF8, "\x9a", CP437, true},
};

TEST(EntryPath, PairsMeetOrNot) {
    for (const name_pair &p : PAIRS) {
        const std::vector<uint64_t> a = hashes_of(p.a, p.a_encoding);
        const std::vector<uint64_t> b = hashes_of(p.b, p.b_encoding);
        EXPECT_FALSE(a.empty()) << p.a;
        EXPECT_FALSE(b.empty()) << p.b;
        EXPECT_EQ(meet(a, b), p.same) << "\"" << p.a << "\" and \"" << p.b << "\"";
        for (const uint64_t h : a) EXPECT_EQ(h & 1, 0U) << p.a;
    }
}

// A name reaches two paths only through a `..` that climbs out of a segment.
TEST(EntryPath, HowManyPaths) {
    const std::pair<const char *, size_t> names[] = {
        {"a/b", 1}, {"../a/b", 1}, {"a/b/..", 2}, {"a/../b", 2}, {"a/../a/b", 2}, {"a/..", 1}, {"../..", 0},
        {"a/./b", 1}, {".../a", 2}, {"a/...", 1}};
    for (const auto &[name, count] : names) EXPECT_EQ(hashes_of(name, UTF8).size(), count) << name;
}

TEST(EntryPath, NamesThatReachNoPath) {
    for (const char *name : {"", "/", ".", "./", "..", "../..", "//./../", "C:", "C:/", "c:.."}) {
        EXPECT_TRUE(hashes_of(name, UTF8).empty()) << name;
    }
    for (const char *name : {"...", ". /", "C", ":"}) {
        EXPECT_FALSE(hashes_of(name, UTF8).empty()) << name;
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
    EXPECT_EQ(hashes_of(composed, UTF8), hashes_of(decomposed, UTF8));
    EXPECT_NE(hashes_of(composed, UTF8), hashes_of(composed + "\xcc\x81", UTF8));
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
        EXPECT_EQ(set.keys, nullptr);
    }
}

// The names of one entry never meet each other, and each meets later entries.
TEST(PathSet, OneEntrysNames) {
    const std::string cp437 = "\x81/../x", unicode = "\xc3\xbc.txt";
    const entry_name names[] = {{reinterpret_cast<const unsigned char *>(cp437.data()), cp437.size(), CP437},
                                {reinterpret_cast<const unsigned char *>(cp437.data()), cp437.size(), UTF8},
                                {reinterpret_cast<const unsigned char *>(unicode.data()), unicode.size(), UTF8}};
    path_set set{};
    ASSERT_TRUE(path_set_init(set, 1));
    EXPECT_EQ(path_set_add_names(set, names, 3, false), PATH_NEW);
    EXPECT_EQ(set.count, 4U);  // \u00fc/x, \x81/x, x, \u00fc.txt
    for (const char *later : {"x", "\xc3\xbc/x", "u\xcc\x88.txt"}) {
        path_set copy{};
        ASSERT_TRUE(path_set_init(copy, 1));
        EXPECT_EQ(path_set_add_names(copy, names, 3, false), PATH_NEW);
        EXPECT_EQ(add(copy, later, false), PATH_TAKEN) << later;
        path_set_free(copy);
    }
    EXPECT_EQ(add(set, "y", false), PATH_NEW);
    path_set_free(set);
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
        ASSERT_EQ(add_only(set, "d" + std::to_string(i / 100) + "/f" + std::to_string(i), false), PATH_NEW) << i;
    EXPECT_GT(set.capacity, first_capacity);
    EXPECT_EQ(set.count, static_cast<size_t>(COUNT));
    EXPECT_LE(set.capacity, static_cast<size_t>(COUNT) * 2);  // 8 bytes a key: at most 16 bytes a path
    EXPECT_EQ(path_set_repeated(set), PATH_NEW);
    EXPECT_EQ(add(set, "./d0//f0", false), PATH_TAKEN);
    path_set_free(set);
}

// Told of 100,000 entries, the set takes 8 bytes a path, and holds them
// without growing; the sort finds a repeat among them, wherever it is.
TEST(PathSet, SizedForTheDeclaredCount) {
    path_set set{};
    ASSERT_TRUE(path_set_init(set, 100000));
    const size_t capacity = set.capacity;
    EXPECT_LE(capacity, 100016U);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(add_only(set, "e" + std::to_string(i), i % 2 == 0), PATH_NEW) << i;
    EXPECT_EQ(set.capacity, capacity);
    EXPECT_EQ(path_set_repeated(set), PATH_NEW);
    EXPECT_EQ(add(set, "e99998/", true), PATH_NEW);  // a directory again
    EXPECT_EQ(add(set, "e99999", false), PATH_TAKEN);
    path_set_free(set);
}

}  // namespace
