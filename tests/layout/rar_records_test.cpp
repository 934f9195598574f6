// The RAR record decoders (layout/rar_records.h): for each, a table of
// records that are whole, cut short, or whose fields run past the record.
// Every record is handed over as the last bytes before a page that cannot
// be read, so a decoder that reads one byte past what it was given faults.
#include "layout/rar_layout.h"
#include "layout/rar_records.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// `length` bytes that end where an unreadable page starts.
struct guarded_bytes {
    // Owned by this struct: `guard` fills it and `unguard` gives it back. It is the start of the
    // whole mapping, which is not where the data starts unless the data fills whole pages.
    unsigned char *mapping = nullptr;
    size_t mapped = 0;
    // Points into `mapping`, so it dangles after `unguard`, as does any pointer a decoder derived
    // from it.
    const unsigned char *bytes = nullptr;
    size_t length = 0;
};

// Rounds the data up to whole pages and adds one more as the barrier. With pages of 4096 bytes, 10
// bytes take two pages and 0 bytes take just the barrier, so an empty record gets a non-null
// pointer that faults on the first read. Returns false when the system refuses, with nothing left
// mapped.
bool guard(const std::string &data, guarded_bytes &g) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (data.size() + page - 1) / page + 1;
    void *mapping = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    g.mapping = static_cast<unsigned char *>(mapping);
    g.mapped = pages * page;
    unsigned char *last_page = g.mapping + (pages - 1) * page;
    // The barrier has to be closed before the pointer is handed out. If that fails, the mapping is
    // undone here, because a caller whose ASSERT_TRUE fails leaves the test without calling
    // `unguard`.
    if (mprotect(last_page, page, PROT_NONE) != 0) {
        munmap(mapping, g.mapped);
        g = guarded_bytes{};
        return false;
    }
    // The data is pushed against the barrier rather than put at the start of the mapping. With 10
    // bytes and 4096-byte pages it starts at offset 4086. The bytes in front of it are readable
    // zeros, so a read before the start of such a record does not fault; what is caught is reading
    // past the end.
    unsigned char *start = last_page - data.size();
    if (!data.empty()) std::memcpy(start, data.data(), data.size());
    g.bytes = start;
    g.length = data.size();
    return true;
}

// Resets the struct after unmapping, so a second call, or a call on a struct that was never
// filled, does nothing.
void unguard(guarded_bytes &g) {
    if (g.mapping != nullptr) munmap(g.mapping, g.mapped);
    g = guarded_bytes{};
}

// Low byte first: 0x1234 becomes 34 12. The braces build the string from two characters, so a zero
// byte is kept as data and does not end it.
std::string le16s(uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; }
std::string le32s(uint32_t v) { return le16s(v & 0xffff) + le16s(v >> 16); }

// RAR5's variable-length integer: seven bits a byte, lowest first, the top bit set while more
// follow. 300 becomes ac 02. The loop tests at its end so that 0 still yields one byte, 00.
std::string vint(uint64_t v) {
    std::string out;
    do {
        const unsigned char low = static_cast<unsigned char>(v & 0x7f);
        v >>= 7;
        out += static_cast<char>(v != 0 ? (low | 0x80) : low);
    } while (v != 0);
    return out;
}

// ---- RAR v4 --------------------------------------------------------------------

// HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE.
std::string block4(unsigned type, uint16_t flags, uint16_t size) {
    // Seven bytes in all. The checksum is a fixed 0x1234 and does not match the contents: the
    // tests compare the decoded field and expect success with it. `size` is written as given, so a
    // case can make it disagree with the bytes that follow.
    return le16s(0x1234) + std::string(1, static_cast<char>(type)) + le16s(flags) + le16s(size);
}

// The fields after `decoded` are expectations for a successful decode; the test does not look at
// them when the header is refused.
struct rar4_block_case {
    const char *what;
    std::string bytes;
    bool decoded;
    uint16_t header_size;
    bool has_add_size;
    uint32_t add_size;
};

TEST(RarRecords, Rar4BlockHeader) {
    // ADD_SIZE ends at byte 7 + 4 = 11, so it counts only if both HEAD_SIZE and the bytes given
    // reach 11. When either falls short, the block header itself still decodes, with
    // `has_add_size` false and the size 0. A HEAD_SIZE under 7 refuses the whole block.
    const rar4_block_case cases[] = {
        {"no bytes", "", false, 0, false, 0},
        {"cut inside HEAD_SIZE", block4(RAR4_END, 0, 7).substr(0, 6), false, 0, false, 0},
        {"HEAD_SIZE shorter than the block header", block4(RAR4_END, 0, 6), false, 0, false, 0},
        {"a block header alone", block4(RAR4_END, 0, 7), true, 7, false, 0},
        {"ADD_SIZE whole", block4(RAR4_RECOVERY, RAR4_LONG_BLOCK, 11) + le32s(0x01020304), true, 11, true, 0x01020304},
        {"ADD_SIZE cut short", block4(RAR4_RECOVERY, RAR4_LONG_BLOCK, 11) + le32s(5).substr(0, 3), true, 11, false, 0},
        {"ADD_SIZE past HEAD_SIZE", block4(RAR4_RECOVERY, RAR4_LONG_BLOCK, 10) + le32s(5), true, 10, false, 0},
    };
    for (const rar4_block_case &c : cases) {
        // A fresh guard for each case puts that case's last byte against the barrier. After this
        // point the checks are EXPECT, which carry on after a failure, so `unguard` is still
        // reached.
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        rar4_block block;
        EXPECT_EQ(rar4_decode_block(g.bytes, g.length, block), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(block.crc, 0x1234);
            EXPECT_EQ(block.header_size, c.header_size);
            EXPECT_EQ(block.has_add_size, c.has_add_size);
            EXPECT_EQ(block.add_size, c.add_size);
        }
        unguard(g);
    }
}

// `flags` is handed to the decoder as an argument and need not agree with the flags stored inside
// `bytes`.
struct packed_size_case {
    const char *what;
    std::string bytes;
    uint16_t flags;
    bool decoded;
    uint64_t packed_size;
};

TEST(RarRecords, Rar4PackedSize) {
    // These 11 bytes end right after PACK_SIZE, which sits where a plain block has its ADD_SIZE.
    const std::string head = block4(RAR4_SERVICE, RAR4_LONG_BLOCK, 40) + le32s(0x11223344);
    // Zeros pad the header to the 32 fixed bytes, so HIGH_PACK_SIZE lies at bytes 32 to 35. It
    // forms the upper half: 0x55 above 0x11223344 gives 0x5511223344. Cutting at 35 bytes removes
    // its last byte, and the decoder must then fail instead of returning the low half alone.
    const std::string large_head = head + std::string(RAR4_FILE_FIXED - head.size(), '\0') + le32s(0x55);
    const packed_size_case cases[] = {
        {"PACK_SIZE", head, RAR4_LONG_BLOCK, true, 0x11223344},
        {"PACK_SIZE cut short", head.substr(0, 10), RAR4_LONG_BLOCK, false, 0},
        {"HIGH_PACK_SIZE above it", large_head + le32s(0), RAR4_FILE_LARGE, true, 0x5511223344ULL},
        {"HIGH_PACK_SIZE cut short", large_head.substr(0, 35), RAR4_FILE_LARGE, false, 0},
        {"LHD_LARGE without the high sizes", head, RAR4_FILE_LARGE, false, 0},
    };
    for (const packed_size_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        uint64_t packed = 0;
        EXPECT_EQ(rar4_decode_packed_size(g.bytes, g.length, c.flags, &packed), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(packed, c.packed_size);
        }
        unguard(g);
    }
}

// A file header: the block header, the fixed fields, the high sizes under
// LHD_LARGE and the name; HEAD_SIZE and NAME_SIZE as given.
std::string file4(uint16_t flags, uint16_t header_size, uint16_t name_size, const std::string &name) {
    // RAR4_LONG_BLOCK is set in each file header built here, since PACK_SIZE takes the place of
    // ADD_SIZE. `header_size` and `name_size` are not derived from `name`, which lets a case
    // contradict itself.
    std::string h = block4(RAR4_FILE, static_cast<uint16_t>(flags | RAR4_LONG_BLOCK), header_size);
    h += le32s(0x100) + le32s(0x200);  // PACK_SIZE, UNP_SIZE
    h += std::string(1, static_cast<char>(RAR4_HOST_UNIX)) + le32s(0xcafe) + le32s(0x5a5a);
    h += std::string("\x1d\x30", 2) + le16s(name_size) + le32s(0100644);
    // The high halves follow the 32 fixed bytes and push the name to byte 40. With 1 and 2 above
    // 0x100 and 0x200, the sizes become 0x100000100 and 0x200000200.
    if ((flags & RAR4_FILE_LARGE) != 0) h += le32s(1) + le32s(2);
    return h + name;
}

struct file_header_case {
    const char *what;
    std::string bytes;
    bool decoded;
};

TEST(RarRecords, Rar4FileHeader) {
    // The sums behind the numbers: 32 + 3 = 35 for a three-byte name, and 40 + 3 = 43 with the
    // high sizes. The two cases of a name running too far split the limits: in one the fourth byte
    // is present but beyond HEAD_SIZE, in the other HEAD_SIZE allows it but the byte is not there.
    const file_header_case cases[] = {
        {"a file header", file4(0, 35, 3, "a.b"), true},
        {"with LHD_LARGE", file4(RAR4_FILE_LARGE, 43, 3, "a.b"), true},
        {"an empty name", file4(0, 32, 0, ""), true},
        {"HEAD_SIZE shorter than the fixed fields", file4(0, 31, 0, "").substr(0, 31), false},
        {"HEAD_SIZE shorter than the high sizes", file4(RAR4_FILE_LARGE, 39, 0, "").substr(0, 39), false},
        {"the name past HEAD_SIZE", file4(0, 35, 4, "a.bc"), false},
        {"the name past the bytes given", file4(0, 36, 4, "a.bc").substr(0, 35), false},
        {"cut inside the fixed fields", file4(0, 35, 3, "a.b").substr(0, 20), false},
        {"cut inside the block header", file4(0, 35, 3, "a.b").substr(0, 5), false},
    };
    for (const file_header_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        rar4_file_header file;
        EXPECT_EQ(rar4_decode_file_header(g.bytes, g.length, file), c.decoded);
        if (c.decoded) {
            // Taken from the decoded flags, so the expected sizes and name position follow what
            // the decoder read.
            const bool large = (file.block.flags & RAR4_FILE_LARGE) != 0;
            EXPECT_EQ(file.packed_size, large ? 0x100000100ULL : 0x100U);
            EXPECT_EQ(file.unpacked_size, large ? 0x200000200ULL : 0x200U);
            EXPECT_EQ(file.host, RAR4_HOST_UNIX);
            EXPECT_EQ(file.file_crc, 0xcafeU);
            EXPECT_EQ(file.attributes, 0100644U);
            // The name is a pointer into the record, not a copy, so it has to be compared before
            // `unguard`.
            EXPECT_EQ(file.name, g.bytes + (large ? RAR4_FILE_LARGE_FIXED : RAR4_FILE_FIXED));
            // The name has no terminator and ends at the barrier, so it is built with its length;
            // reading it as a C string would run into the unreadable page.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.name), file.name_size),
                      c.bytes.substr(c.bytes.size() - file.name_size));
        }
        unguard(g);
    }
}

TEST(RarRecords, Marks) {
    // The length is passed because the RAR v4 mark ends in a zero byte, which would otherwise be
    // dropped.
    const std::string rar4(reinterpret_cast<const char *>(RAR4_MARK), RAR4_MARK_SIZE);
    const std::string rar5(reinterpret_cast<const char *>(RAR5_MARK), RAR5_MARK_SIZE);
    const struct {
        const char *what;
        std::string bytes;
        int version;
    } cases[] = {
        {"RAR v4", rar4, RAR_VERSION_4},
        {"RAR5", rar5 + "x", RAR_VERSION_5},
        {"RAR v4 cut short", rar4.substr(0, 6), 0},
        {"RAR5 cut short", rar5.substr(0, 7), 0},
        {"no mark", std::string("Rar!\x1a\x08\x00", 7), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        EXPECT_EQ(rar_mark_version(g.bytes, g.length), c.version);
        unguard(g);
    }
}

// ---- RAR5 ----------------------------------------------------------------------

struct vint_case {
    const char *what;
    std::string bytes;
    // Where reading starts; `after` is where the cursor must stand afterwards, both counted from
    // the start of `bytes`.
    size_t from;
    bool decoded;
    uint64_t value;
    size_t after;
};

TEST(RarRecords, Rar5Vint) {
    // Nine bytes carry 63 zero bits, so the tenth byte's 1 lands on bit 63, the highest a 64-bit
    // value has. An eleventh byte could not fit, which is why the case below that has one is
    // refused.
    const std::string longest = std::string(9, '\x80') + "\x01";
    const vint_case cases[] = {
        {"one byte", "\x05", 0, true, 5, 1},
        {"two bytes", "\x81\x01", 0, true, 129, 2},
        {"after other bytes", "xy\x7f", 2, true, 127, 3},
        {"ten bytes", longest, 0, true, uint64_t{1} << 63, 10},
        {"eleven bytes", std::string(10, '\x80') + "\x01", 0, false, 0, 0},
        {"cut short", "\x81\x82", 0, false, 0, 0},
        {"no bytes", "", 0, false, 0, 0},
        {"from the end", "\x05", 1, false, 0, 0},
    };
    for (const vint_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        // The cursor goes in and comes out through the same variable. Its value after a failed
        // read is not checked, so these tests promise nothing about it.
        size_t at = c.from;
        uint64_t value = 0;
        EXPECT_EQ(rar5_read_vint(g.bytes, g.length, &at, &value), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(at, c.after);
        }
        unguard(g);
    }
}

struct block_size_case {
    const char *what;
    std::string bytes;
    bool decoded;
    uint64_t header_size;
    size_t header_offset;
};

TEST(RarRecords, Rar5BlockSize) {
    const std::string crc = le32s(0xdeadbeef);
    // The offset is the 4 bytes of the CRC32 plus the length of the size: 5 for the one-byte 3, 6
    // for the two-byte 300. Several accepted cases stop right after the size, so this step must
    // succeed before the header's own bytes have been supplied. The limit itself is accepted and
    // one more is refused, as is 0.
    const block_size_case cases[] = {
        {"a header size", crc + vint(3) + "abc", true, 3, 5},
        {"a long header size", crc + vint(300), true, 300, 6},
        {"the longest header", crc + vint(RAR5_LONGEST_HEADER), true, RAR5_LONGEST_HEADER, 8},
        {"past the longest header", crc + vint(RAR5_LONGEST_HEADER + 1), false, 0, 0},
        {"a header size of 0", crc + vint(0), false, 0, 0},
        {"the header size cut short", crc + "\x85", false, 0, 0},
        {"no header size", crc, false, 0, 0},
        {"the CRC32 cut short", crc.substr(0, 3), false, 0, 0},
    };
    for (const block_size_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        rar5_block block;
        EXPECT_EQ(rar5_decode_block_size(g.bytes, g.length, block), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(block.crc, 0xdeadbeefU);
            EXPECT_EQ(block.header_size, c.header_size);
            EXPECT_EQ(block.header_offset, c.header_offset);
        }
        unguard(g);
    }
}

struct block_header_case {
    const char *what;
    std::string bytes;
    bool decoded;
    uint64_t extra_size;
    uint64_t data_size;
    // The offset just past the fields common to all blocks, where those of the particular type
    // start.
    size_t fields;
};

TEST(RarRecords, Rar5BlockHeader) {
    // The extra area size comes before the data size, and each is present only under its flag; an
    // absent one reads as 0. In the second case type, flags and 7 take a byte each and 1000 takes
    // two, so `fields` is 5.
    const block_header_case cases[] = {
        {"type and flags", vint(RAR5_END) + vint(0) + "\x00", true, 0, 0, 2},
        {"an extra area and a data area", vint(RAR5_FILE) + vint(RAR5_HAS_EXTRA | RAR5_HAS_DATA) + vint(7) + vint(1000),
         true, 7, 1000, 5},
        {"a data area", vint(RAR5_SERVICE) + vint(RAR5_HAS_DATA) + vint(9), true, 0, 9, 3},
        {"the data size cut short", vint(RAR5_SERVICE) + vint(RAR5_HAS_DATA) + "\x89", false, 0, 0, 0},
        {"no data size", vint(RAR5_SERVICE) + vint(RAR5_HAS_DATA), false, 0, 0, 0},
        {"no extra area size", vint(RAR5_MAIN) + vint(RAR5_HAS_EXTRA), false, 0, 0, 0},
        {"no flags", vint(RAR5_MAIN), false, 0, 0, 0},
        {"no type", "", false, 0, 0, 0},
    };
    for (const block_header_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        rar5_block block;
        EXPECT_EQ(rar5_decode_block_header(g.bytes, g.length, block), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(block.extra_size, c.extra_size);
            EXPECT_EQ(block.data_size, c.data_size);
            EXPECT_EQ(block.fields, c.fields);
        }
        unguard(g);
    }
}

// A file header's fields, after two bytes of the block's own: file flags,
// unpacked size, attributes, the time and CRC32 the flags announce,
// compression information, host OS, name length and name.
std::string file5(uint64_t flags, uint64_t name_length, const std::string &name) {
    // 70000 needs three bytes as a variable-length integer, which gives the cuts in the test below
    // something to fall inside.
    std::string h = "tf" + vint(flags) + vint(70000) + vint(0x20);
    if ((flags & RAR5_FILE_TIME) != 0) h += le32s(0x11111111);
    if ((flags & RAR5_FILE_CRC) != 0) h += le32s(0x22222222);
    return h + vint(0) + vint(RAR5_HOST_UNIX) + vint(name_length) + name;
}

struct file5_case {
    const char *what;
    std::string bytes;
    bool decoded;
};

TEST(RarRecords, Rar5FileHeader) {
    // Holds both optional fields. The time starts at byte 7, so a cut at 7 + 6 leaves the whole
    // time and half of the CRC32, and a cut at 7 + 2 leaves half of the time.
    const std::string whole = file5(RAR5_FILE_TIME | RAR5_FILE_CRC, 3, "a.b");
    const size_t time_at = 2 + 1 + 3 + 1;  // after the block's bytes, flags, size and attributes
    const file5_case cases[] = {
        {"a file header", file5(0, 3, "a.b"), true},
        {"with its time and CRC32", whole, true},
        {"an empty name", file5(0, 0, ""), true},
        {"the name past the header", file5(0, 4, "a.b"), false},
        {"the name length cut short", file5(0, 3, "").substr(0, file5(0, 3, "").size() - 1), false},
        {"cut inside the CRC32", whole.substr(0, time_at + 6), false},
        {"cut inside the time", whole.substr(0, time_at + 2), false},
        {"cut inside the unpacked size", whole.substr(0, 4), false},
        {"no fields", "tf", false},
    };
    for (const file5_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        rar5_file_header file;
        // The 2 skips the block's own bytes "tf". Starting at 0 would take the letter t for the
        // file flags.
        EXPECT_EQ(rar5_decode_file_header(g.bytes, g.length, 2, file), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(file.unpacked_size, 70000U);
            EXPECT_EQ(file.attributes, 0x20U);
            EXPECT_EQ(file.host, RAR5_HOST_UNIX);
            // A time or CRC32 that the flags do not announce must come out as 0, not as whatever
            // the struct held before.
            EXPECT_EQ(file.mtime, (file.file_flags & RAR5_FILE_TIME) != 0 ? 0x11111111U : 0U);
            EXPECT_EQ(file.data_crc, (file.file_flags & RAR5_FILE_CRC) != 0 ? 0x22222222U : 0U);
            // Here the name is given as an offset and a length, unlike the pointer of the RAR v4
            // header.
            EXPECT_EQ(file.name_at + file.name_length, c.bytes.size());
        }
        unguard(g);
    }
}

// The steps an iterator takes over an extra area: R a record (with its
// type), U a record without a readable type, D damaged, E the end.
struct extra_case {
    const char *what;
    std::string area;
    const char *steps;
};

TEST(RarRecords, Rar5ExtraRecords) {
    // The leading 3 counts the bytes after itself: type, flags and the offset 9, one byte each.
    const std::string locator = vint(3) + vint(RAR5_MAIN_LOCATOR) + vint(RAR5_LOCATOR_QUICK_OPEN) + vint(9);
    // A record whose bounds hold but whose type cannot be read is passed over, and the walk goes
    // on: a size of 0 gives U and the next record is still found. Damage is kept for a size that
    // cannot be read or that leaves the area, such as 5 with three bytes left, because then there
    // is no next record to find.
    const extra_case cases[] = {
        {"no records", "", "E"},
        {"one record", locator, "RE"},
        {"two records", locator + vint(1) + vint(7), "RRE"},
        {"a record of no bytes", vint(0) + locator, "URE"},
        {"a record past the area", vint(5) + vint(1) + "ab", "D"},
        {"a size cut short", locator + "\x81", "RD"},
        {"a type cut short", vint(1) + "\x81", "UE"},
    };
    for (const extra_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.area, g));
        rar5_extra_iterator records{};
        records.h = g.bytes;
        records.end = g.length;
        std::string steps;
        // The longest expected walk takes three steps. The bound makes an iterator that never
        // finishes fail the comparison instead of hanging the test.
        for (int i = 0; i < 8; ++i) {
            rar5_extra_record record;
            const rar5_extra_step step = rar5_next_extra_record(records, record);
            if (step == rar5_extra_step::end) {
                steps += 'E';
                break;
            }
            if (step == rar5_extra_step::damaged) {
                steps += 'D';
                break;
            }
            steps += record.typed ? 'R' : 'U';
            // Checked for untyped records too: the data range may be empty but must not be
            // reversed or leave the area.
            EXPECT_LE(record.data, record.end);
            EXPECT_LE(record.end, g.length);
        }
        EXPECT_EQ(steps, c.steps);
        unguard(g);
    }
}

struct locator_case {
    const char *what;
    std::string data;
    bool decoded;
    bool has_quick_open;
    uint64_t offset;
};

TEST(RarRecords, Rar5Locator) {
    // With another flag alone, the 4000 that follows belongs to that flag and must not be taken
    // for the quick open offset, so the decode succeeds with the offset 0.
    const locator_case cases[] = {
        {"a quick open offset", vint(RAR5_LOCATOR_QUICK_OPEN) + vint(4000), true, true, 4000},
        {"a recovery record offset alone", vint(0x0002) + vint(4000), true, false, 0},
        {"the offset cut short", vint(RAR5_LOCATOR_QUICK_OPEN) + "\x80", false, false, 0},
        {"no offset", vint(RAR5_LOCATOR_QUICK_OPEN), false, false, 0},
        {"no flags", "", false, false, 0},
    };
    for (const locator_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The record's data follows two bytes of other fields.
        guarded_bytes g;
        ASSERT_TRUE(guard("st" + c.data, g));
        rar5_locator locator;
        EXPECT_EQ(rar5_decode_locator(g.bytes, 2, g.length, locator), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(locator.has_quick_open, c.has_quick_open);
            EXPECT_EQ(locator.quick_open_offset, c.offset);
        }
        unguard(g);
    }
}

// A quick open record: CRC32, size, flags, distance, header size, copy.
std::string quick_open_record(uint64_t size, uint64_t header_size, const std::string &copy) {
    // `size` counts what follows it: flags 1, distance 2 (600 takes two bytes), header size 1,
    // then the copy. For "copy" that is 8.
    return le32s(0xabcd) + vint(size) + vint(0) + vint(600) + vint(header_size) + copy;
}

struct quick_open_case {
    const char *what;
    std::string bytes;
    // How much of the quick open data remains from the start of this record, which can be more
    // than the bytes at hand.
    uint64_t left;  // 0: as many bytes as the record's
    bool decoded;
};

TEST(RarRecords, Rar5QuickOpenRecord) {
    const std::string whole = quick_open_record(8, 4, "copy");
    // The whole record is 4 + 1 + 8 = 13 bytes. A size of 7 leaves three bytes for a copy of four,
    // a size of 9 would need 14 bytes, and a size of 2 ends in the middle of the distance.
    const quick_open_case cases[] = {
        {"a record", whole, 0, true},
        {"a record before others", whole, 100, true},
        {"the copy past the record", quick_open_record(7, 4, "copy"), 0, false},
        {"the record past the data", quick_open_record(9, 4, "copy"), 0, false},
        {"the fields past the record", quick_open_record(2, 0, ""), 0, false},
        {"the fields cut short", whole.substr(0, 7), 0, false},
        {"the size cut short", le32s(0xabcd) + "\x87", 0, false},
        {"the CRC32 cut short", whole.substr(0, 3), 0, false},
    };
    for (const quick_open_case &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_bytes g;
        ASSERT_TRUE(guard(c.bytes, g));
        rar5_quick_open_record record;
        const uint64_t left = c.left != 0 ? c.left : c.bytes.size();
        EXPECT_EQ(rar5_decode_quick_open_record(g.bytes, g.length, left, record), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(record.crc, 0xabcdU);
            EXPECT_EQ(record.distance, 600U);
            EXPECT_EQ(record.header_size, 4U);
            // The length covers the CRC32 and the size field as well, 13 and not 8, so it is the
            // step from this record to the next.
            EXPECT_EQ(record.length, whole.size());
            // `copy_at` counts from the start of the record; here it is 4 + 1 + 1 + 2 + 1 = 9.
            EXPECT_EQ(c.bytes.substr(record.copy_at, 4), "copy");
        }
        unguard(g);
    }
}

}  // namespace
