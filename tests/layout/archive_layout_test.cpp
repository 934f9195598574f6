// The layout check's table and its comparison with the archive reader's
// entries, over archives built here byte by byte in memory files.
#include "layout/archive_layout.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Low byte first, as ZIP stores its numbers; bits above the sixteenth are dropped.
void put16(std::string &out, unsigned value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

// The low half goes first, so 0x04034b50 comes out as the bytes 50 4B 03 04.
void put32(std::string &out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

struct member {
    std::string name;
    std::string data;
};

// Stored entries (CRC-32 left at 0: the check compares it, never computes
// it), their local parts in `order`, the central records in member order.
std::string stored_zip(const std::vector<member> &members, const std::vector<size_t> &order) {
    std::string out;
    // Indexed by member, not by place in the file, so that the central records can look up where
    // each local part went. `order` has to name every member once; one left out would keep offset
    // 0.
    std::vector<uint32_t> offsets(members.size());
    for (const size_t i : order) {
        const member &m = members[i];
        // For members {LAST, FIRST, DIRECTORY} in order {1, 2, 0}, FIRST starts at 0, DIRECTORY at
        // 42 and LAST at 76: each local part is 30 bytes plus name and data.
        offsets[i] = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
        // The packed and the plain size are the same, because the data is stored uncompressed.
        put32(out, 0), put32(out, static_cast<uint32_t>(m.data.size())), put32(out, static_cast<uint32_t>(m.data.size()));
        put16(out, static_cast<unsigned>(m.name.size())), put16(out, 0);
        out += m.name + m.data;
    }
    // Taken once all local parts are written: 30 + 9 + 3, 30 + 4 and 30 + 12 + 5 bytes put the
    // directory at 123 for the three members used below.
    const size_t cd_offset = out.size();
    for (size_t i = 0; i < members.size(); ++i) {
        const member &m = members[i];
        put32(out, 0x02014b50);
        put16(out, 20), put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
        put32(out, 0), put32(out, static_cast<uint32_t>(m.data.size())), put32(out, static_cast<uint32_t>(m.data.size()));
        put16(out, static_cast<unsigned>(m.name.size())), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
        // The zero is the external attributes; the offset after it ties this record to its local
        // header, whatever order the two parts are in.
        put32(out, 0), put32(out, offsets[i]);
        out += m.name;
    }
    const size_t cd_size = out.size() - cd_offset;
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0);
    // The entry count is written twice, for this disk and for the whole archive, which are the
    // same in a single file.
    put16(out, static_cast<unsigned>(members.size())), put16(out, static_cast<unsigned>(members.size()));
    put32(out, static_cast<uint32_t>(cd_size)), put32(out, static_cast<uint32_t>(cd_offset)), put16(out, 0);
    return out;
}

// Checks `bytes` as the file they would be.
struct checked {
    layout_refusal result;
    archive_layout layout;
};

// The default request of check_bytes; the tests that compare entries by index rely on the table it
// asks for.
const layout_request WITH_TABLE = layout_request_for_dump();

// Puts the bytes in a memory file, runs the check on it and returns both the conclusion and the
// layout. The caller releases the layout with archive_layout_free when the check has filled it.
checked check_bytes(const std::string &bytes, const layout_request &request = WITH_TABLE) {
    const int fd = memfd_create("layout-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    // Leaves the descriptor's offset at the end of the file and does not rewind it, so the check
    // has to choose its own read positions.
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    checked c{LAYOUT_REFUSAL_COUNT, archive_layout{}};
    c.result = archive_layout_check_file(fd, static_cast<int64_t>(bytes.size()), request, c.layout);
    // The layout is used after this, so whatever it offers must not depend on the descriptor.
    close(fd);
    return c;
}

// A file at the top, a directory with no data and a file inside it: names of 9, 4 and 12 bytes
// with 3, 0 and 5 bytes of data.
const member FIRST{"first.txt", "one"}, DIRECTORY{"dir/", ""}, LAST{"dir/last.bin", "three"};

// Owns a libarchive entry for the length of one comparison. Used as a temporary, it lives until
// the whole expression is done, so the raw `entry` pointer stays valid during the call it is
// passed to.
struct reader_entry {
    archive_entry *entry;
    explicit reader_entry(const char *name, mode_t type) : entry(archive_entry_new()) {
        archive_entry_copy_pathname(entry, name);
        archive_entry_set_filetype(entry, type);
    }
    ~reader_entry() { archive_entry_free(entry); }
};

TEST(ArchiveLayout, TableInLocalHeaderOrder) {
    // The central directory lists them last, first, directory; the file
    // holds first, directory, last: the reader hands them out in file order.
    checked c = check_bytes(stored_zip({LAST, FIRST, DIRECTORY}, {1, 2, 0}));
    // Stops the test here on a refusal, since the entries read below would not exist; the
    // refusal's text goes into the message.
    ASSERT_EQ(c.result, LAYOUT_OK) << layout_refusal_text(c.result);
    ASSERT_EQ(c.layout.kind, LAYOUT_ZIP);
    ASSERT_EQ(c.layout.count, 3u);
    const member *in_file_order[] = {&FIRST, &DIRECTORY, &LAST};
    for (size_t i = 0; i < 3; ++i) {
        const std::string &name = in_file_order[i]->name;
        const layout_entry &e = c.layout.entries[i];
        EXPECT_EQ(e.name_length, name.size());
        EXPECT_EQ(e.compared, LAYOUT_NAME_COMPARED);
        // The letter follows from the name alone here: a trailing slash makes a directory, and the
        // members carry no attributes that say otherwise.
        EXPECT_EQ(e.letter, name.back() == '/' ? 'D' : 'F');
        EXPECT_EQ(e.hash, layout_name_hash(reinterpret_cast<const unsigned char *>(name.data()), name.size()));
    }
    archive_layout_free(c.layout);
    // Freeing resets the pointer too, so the layout shows no table afterwards.
    EXPECT_EQ(c.layout.entries, nullptr);
}

TEST(ArchiveLayout, FactsOnlyWhenAskedAndInLocalHeaderOrder) {
    const std::string bytes = stored_zip({LAST, FIRST, DIRECTORY}, {1, 2, 0});
    // Neither of these requests asks for facts, so the array stays null and looking up an entry's
    // facts gives nullptr instead of reading through it.
    for (const layout_request &request : {layout_request_for_list(), layout_request_for_dump()}) {
        checked c = check_bytes(bytes, request);
        ASSERT_EQ(c.result, LAYOUT_OK) << layout_refusal_text(c.result);
        EXPECT_EQ(c.layout.facts, nullptr);
        EXPECT_EQ(c.layout.fact_count, 0u);
        EXPECT_EQ(layout_entry_facts(c.layout, 0), nullptr);
        archive_layout_free(c.layout);
    }
    checked c = check_bytes(bytes, layout_request_for_stat());
    ASSERT_EQ(c.result, LAYOUT_OK) << layout_refusal_text(c.result);
    ASSERT_EQ(c.layout.fact_count, 3u);
    const member *in_file_order[] = {&FIRST, &DIRECTORY, &LAST};
    for (size_t i = 0; i < 3; ++i) {
        const layout_facts *f = layout_entry_facts(c.layout, i);
        ASSERT_NE(f, nullptr);
        // Stored data is packed at its own size, so the values are 3, 0 and 5 in file order,
        // although the central directory lists LAST first.
        EXPECT_EQ(f->packed, in_file_order[i]->data.size()) << in_file_order[i]->name;
        EXPECT_EQ(f->method, 0u);
        // Made on MS-DOS ("version made by" 20): no mode of its own.
        EXPECT_EQ(f->flags, 0u);
    }
    // Index 3 is one past the last entry and must give nullptr, not a read beyond the array.
    EXPECT_EQ(layout_entry_facts(c.layout, 3), nullptr);
    archive_layout_free(c.layout);
    EXPECT_EQ(c.layout.facts, nullptr);
}

TEST(ArchiveLayout, CompleteArchiveListedFromItsDirectory) {
    // In order, plain names and attributes: the check knows every line.
    const std::string bytes = stored_zip({FIRST, DIRECTORY, LAST}, {0, 1, 2});
    // 12 is the length of "dir/last.bin"; the name is passed with its length.
    layout_request request = layout_request_for_cat("dir/last.bin", 12);
    request.rows = true;
    checked c = check_bytes(bytes, request);
    ASSERT_EQ(c.result, LAYOUT_OK) << layout_refusal_text(c.result);
    // The walk below is meaningful only for a complete layout, so the test ends here without one.
    ASSERT_TRUE(c.layout.complete);
    EXPECT_EQ(c.layout.entries, nullptr);  // not asked for, not needed
    const struct {
        const member *m;
        char letter;
    } expected[] = {{&FIRST, 'F'}, {&DIRECTORY, 'D'}, {&LAST, 'F'}};
    // layout_next_listed moves this cursor from record to record, starting at the directory's
    // first.
    int64_t cursor = c.layout.directory_start;
    int64_t last_record = -1;
    for (const auto &x : expected) {
        // Kept before the call, which moves the cursor on to the following record.
        const int64_t record = cursor;
        layout_listed e{};
        // x refers into the array, so its address minus the array's start is the entry's index: 0,
        // 1, 2.
        ASSERT_TRUE(layout_next_listed(c.layout, static_cast<size_t>(&x - expected), &cursor, e));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.name), e.name_length), x.m->name);
        EXPECT_EQ(e.letter, x.letter);
        EXPECT_EQ(e.size, static_cast<int64_t>(x.m->data.size()));
        last_record = record;
    }
    // The wanted name's central record is the last one.
    EXPECT_EQ(c.layout.wanted_central_offset, last_record);
    archive_layout_free(c.layout);

    // A name not there, and a prefix of one, are not found.
    for (const char *name : {"nothing", "dir/last.bi"}) {
        checked d = check_bytes(bytes, layout_request_for_cat(name, std::strlen(name)));
        EXPECT_TRUE(d.layout.complete);
        // "dir/last.bi" agrees with the stored name in all of its 11 bytes, so only comparing the
        // lengths keeps it from being found.
        EXPECT_EQ(d.layout.wanted_central_offset, -1) << name;
        archive_layout_free(d.layout);
    }
    // A central directory out of local-header order is not complete, and
    // without the table asked for, the check makes it all the same.
    checked e = check_bytes(stored_zip({LAST, FIRST, DIRECTORY}, {1, 2, 0}), layout_request_for_list());
    ASSERT_EQ(e.result, LAYOUT_OK);
    EXPECT_FALSE(e.layout.complete);
    EXPECT_NE(e.layout.entries, nullptr);
    // Index 0 is FIRST, the first in the file, although the central directory begins with LAST.
    EXPECT_EQ(layout_entry_disagrees(e.layout, 0, reader_entry("first.txt", AE_IFREG).entry), LAYOUT_OK);
    archive_layout_free(e.layout);
}

// The archive's own entries, in file order, must pass before the differing ones are tried, so that
// a comparison refusing everything cannot pass the test.
TEST(ArchiveLayout, ReaderEntriesHeldToTheTable) {
    checked c = check_bytes(stored_zip({FIRST, DIRECTORY, LAST}, {0, 1, 2}));
    ASSERT_EQ(c.result, LAYOUT_OK);
    EXPECT_EQ(layout_entry_disagrees(c.layout, 0, reader_entry("first.txt", AE_IFREG).entry), LAYOUT_OK);
    EXPECT_EQ(layout_entry_disagrees(c.layout, 1, reader_entry("dir/", AE_IFDIR).entry), LAYOUT_OK);
    EXPECT_EQ(layout_entry_disagrees(c.layout, 2, reader_entry("dir/last.bin", AE_IFREG).entry), LAYOUT_OK);
    const struct {
        size_t index;
        const char *name;
        mode_t type;
    } differing[] = {
        {0, "first.txT", AE_IFREG},     // another name, as long
        {0, "first.txt2", AE_IFREG},    // a longer one
        {1, "dir/", AE_IFREG},          // a file where the table has a directory
        {2, "dir/last.bin", AE_IFDIR},  // and the other way round
        {0, "first.txt", AE_IFSOCK},    // another type than the table's letter
        {0, "first.txt", AE_IFLNK},     // a link type without a target: S
        {3, "extra", AE_IFREG},         // an entry the table does not have
        {0, "dir/last.bin", AE_IFREG},  // another entry's, out of order
    };
    // Each line is compared on its own with the table at the given index, and a mismatch in name,
    // type or position leads to the same conclusion. AE_IFLNK without a target classifies as S,
    // while the table has F.
    for (const auto &d : differing)
        EXPECT_EQ(layout_entry_disagrees(c.layout, d.index, reader_entry(d.name, d.type).entry),
                  LAYOUT_READER_DISAGREES)
            << d.index << " " << d.name;
    EXPECT_EQ(layout_count_disagrees(c.layout, 3), LAYOUT_OK);
    // Too few entries from the reader count as disagreement just as too many do.
    EXPECT_EQ(layout_count_disagrees(c.layout, 2), LAYOUT_READER_DISAGREES);
    EXPECT_EQ(layout_count_disagrees(c.layout, 4), LAYOUT_READER_DISAGREES);
    archive_layout_free(c.layout);
}

TEST(ArchiveLayout, RefusalsComeWithTheirTextAndNoTable) {
    // In a + b the last end record still gives b's directory offset, 89, although the 119 bytes of
    // a in front have moved that directory to 208. The end record has no comment and is exactly 22
    // bytes, so cutting 22 off b removes it and nothing else.
    const std::string a = stored_zip({FIRST}, {0}), b = stored_zip({FIRST, LAST}, {0, 1});
    const struct {
        std::string bytes;
        layout_refusal refusal;
    } cases[] = {
        {a + b, LAYOUT_STRAY_RECORDS},
        {b.substr(0, b.size() - 22), LAYOUT_NO_END_RECORD},
        {stored_zip({FIRST, {"first.txt\\", "x"}}, {0, 1}), LAYOUT_NAME_BACKSLASH},
        {stored_zip({{"dir/", "data"}}, {0}), LAYOUT_DIRECTORY_DATA},
    };
    for (const auto &c : cases) {
        checked got = check_bytes(c.bytes);
        EXPECT_EQ(got.result, c.refusal) << layout_refusal_text(got.result);
        // A refusal leaves no entries and a zero count, so a caller cannot go on with a partial
        // table.
        EXPECT_EQ(got.layout.entries, nullptr);
        EXPECT_EQ(got.layout.count, 0u);
    }
}

TEST(ArchiveLayout, OtherFilesHaveNoTable) {
    // Covers text without any ZIP record and a file of no bytes at all, for which the write in
    // check_bytes rightly returns 0.
    for (const std::string &bytes : {std::string("not an archive at all\n"), std::string()}) {
        checked c = check_bytes(bytes);
        // Not being a ZIP archive is no refusal; the kind tells the caller that nothing was
        // compared.
        EXPECT_EQ(c.result, LAYOUT_OK);
        EXPECT_EQ(c.layout.kind, LAYOUT_OTHER);
        // No table: whatever the reader hands out stands.
        EXPECT_EQ(layout_entry_disagrees(c.layout, 5, reader_entry("x", AE_IFREG).entry), LAYOUT_OK);
        // Any count is accepted for such a file, since there is none to hold it against.
        EXPECT_EQ(layout_count_disagrees(c.layout, 7), LAYOUT_OK);
    }
}

TEST(ArchiveLayout, AnUnreadableFileIsAReadFailure) {
    archive_layout layout{};
    // Reading from descriptor -1 fails, and that must come out as a read failure and not as a
    // verdict on the contents. It is tried with a size of 100 bytes and one of 1048576.
    EXPECT_EQ(archive_layout_check_file(-1, 100, WITH_TABLE, layout), LAYOUT_READ_FAILED);
    EXPECT_EQ(archive_layout_check_file(-1, 1 << 20, WITH_TABLE, layout), LAYOUT_READ_FAILED);
    EXPECT_EQ(layout.entries, nullptr);
}

TEST(ArchiveLayout, EveryConclusionButAcceptanceHasItsOwnText) {
    EXPECT_EQ(layout_refusal_text(LAYOUT_OK), nullptr);
    // LAYOUT_REFUSAL_COUNT only marks the end of the enumeration, so it has no text either.
    EXPECT_EQ(layout_refusal_text(LAYOUT_REFUSAL_COUNT), nullptr);
    std::set<std::string> texts;
    // Walks the values between LAYOUT_OK and the count, so a conclusion added there without a text
    // fails this test.
    for (int r = LAYOUT_OK + 1; r < LAYOUT_REFUSAL_COUNT; ++r) {
        const char *text = layout_refusal_text(static_cast<layout_refusal>(r));
        ASSERT_NE(text, nullptr) << r;
        EXPECT_GT(std::strlen(text), 0u) << r;
        // insert reports false in `second` when the text is already in the set, which shows two
        // conclusions sharing one.
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    EXPECT_STREQ(layout_refusal_text(LAYOUT_READ_FAILED), "archive cannot be read");
    // The same words that read_window_attach sets on the reader when memory runs out.
    EXPECT_STREQ(layout_refusal_text(LAYOUT_NO_MEMORY), "No memory");
}

TEST(ArchiveLayout, NameHashSeesEveryByte) {
    // Names that differ in one byte anywhere, or only in length, hash apart.
    const std::string base(37, 'n');
    const uint32_t h = layout_name_hash(reinterpret_cast<const unsigned char *>(base.data()), base.size());
    for (size_t i = 0; i < base.size(); ++i) {
        // Starts from the unchanged name each time, so exactly one byte differs from it.
        std::string other = base;
        other[i] = 'm';
        EXPECT_NE(layout_name_hash(reinterpret_cast<const unsigned char *>(other.data()), other.size()), h) << i;
    }
    const std::string zeros(9, '\0');
    // Both inputs are all zeros and differ only in length, 8 against 9, so the length itself has
    // to affect the hash.
    EXPECT_NE(layout_name_hash(reinterpret_cast<const unsigned char *>(zeros.data()), 8),
              layout_name_hash(reinterpret_cast<const unsigned char *>(zeros.data()), 9));
}

}  // namespace
