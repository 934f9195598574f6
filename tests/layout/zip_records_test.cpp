// The ZIP record decoders: each record whole, cut short at every length,
// under another signature, and with parts that run past the bytes given.
#include "layout/zip_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Builds ZIP records byte by byte in strings and hands them to the decoders in whole, shortened or
// mislabelled form. The put helpers append little-endian integers, the record builders stack them
// into complete records, and the tests pass the result as a pointer and a length. Because the
// length is passed separately, a test can shorten the input without copying it. Decoded headers
// and fields hold pointers into those strings, so a string has to outlive what was decoded from
// it.
void put16(std::string &s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first, so 0x12345678 is stored as 78 56 34 12.
void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
// The cast drops the upper 32 bits and the shift brings them back as the second word: 0x1122334455
// is written as 0x22334455, then 0x11.
void put64(std::string &s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

// The pointer is good only while the string lives and is not changed. Passing a temporary works
// because it lasts until the end of the full expression containing the decoder call.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Only the fixed 22 bytes are built. The comment length is written but no comment follows, so a
// test that passes a nonzero length also shows that the decoder reports it without needing the
// comment's bytes. The entry count is stored twice, in neighbouring fields.
std::string end_record(uint16_t entries, uint32_t size, uint32_t offset, uint16_t comment) {
    std::string s;
    put32(s, ZIP_END_RECORD_SIGNATURE);
    put16(s, 0), put16(s, 0), put16(s, entries), put16(s, entries);
    put32(s, size), put32(s, offset), put16(s, comment);
    return s;
}

std::string central_header(const std::string &name, const std::string &extra, const std::string &comment) {
    std::string s;
    put32(s, ZIP_CENTRAL_RECORD_SIGNATURE);
    // 0x0314 carries two values: the low byte 0x14 is the version and the high byte 3 is the host,
    // which the decoder returns separately.
    put16(s, 0x0314), put16(s, 20), put16(s, ZIP_FLAG_UTF8), put16(s, ZIP_METHOD_DEFLATED);
    put32(s, 0), put32(s, 0x12345678), put32(s, 7), put32(s, 9);
    // The lengths are taken from the strings, so they agree with what is appended below. put16
    // keeps 16 bits, so a part must stay under 65536 bytes.
    put16(s, static_cast<unsigned>(name.size())), put16(s, static_cast<unsigned>(extra.size()));
    put16(s, static_cast<unsigned>(comment.size()));
    // The Unix file mode sits in the upper half of the external attributes, hence the shift by 16.
    put16(s, 0), put16(s, 0), put32(s, 0100644u << 16), put32(s, 1234);
    return s + name + extra + comment;
}

std::string local_header(const std::string &name, const std::string &extra) {
    std::string s;
    put32(s, ZIP_LOCAL_HEADER_SIGNATURE);
    put16(s, 0x0314), put16(s, ZIP_FLAG_DESCRIPTOR), put16(s, ZIP_METHOD_STORED), put32(s, 0);
    put32(s, 0xcafef00d), put32(s, 5), put32(s, 5);
    put16(s, static_cast<unsigned>(name.size())), put16(s, static_cast<unsigned>(extra.size()));
    return s + name + extra;
}

// The data size is stored without the four bytes of id and size, so five bytes of data make a
// field of nine.
std::string extra_field(uint16_t id, const std::string &data) {
    std::string s;
    put16(s, id), put16(s, static_cast<unsigned>(data.size()));
    return s + data;
}

TEST(ZipRecords, FixedRecordsDecodeWholeAndNothingShorter) {
    std::string locator;
    put32(locator, ZIP64_LOCATOR_SIGNATURE), put32(locator, 0), put64(locator, 0x1122334455ULL), put32(locator, 1);
    std::string zip64;
    put32(zip64, ZIP64_END_RECORD_SIGNATURE), put64(zip64, ZIP64_END_RECORD_USUAL_SIZE), put16(zip64, 45),
        put16(zip64, 45), put32(zip64, 0), put32(zip64, 0), put64(zip64, 3), put64(zip64, 3), put64(zip64, 300),
        put64(zip64, 1ULL << 33);
    const std::string end = end_record(3, 150, 4000, 7);
    // These sizes tie the hand-built records to the decoder's constants. The shortening loop below
    // depends on them, since a record longer than its constant could still decode after losing a
    // byte.
    ASSERT_EQ(locator.size(), ZIP64_LOCATOR_SIZE);
    ASSERT_EQ(zip64.size(), ZIP64_END_RECORD_SIZE);
    ASSERT_EQ(end.size(), ZIP_END_RECORD_SIZE);

    zip_end_record e;
    ASSERT_TRUE(zip_decode_end_record(bytes(end), end.size(), e));
    EXPECT_EQ(e.entries, 3u);
    EXPECT_EQ(e.directory_size, 150u);
    EXPECT_EQ(e.directory_offset, 4000u);
    EXPECT_EQ(e.comment_length, 7u);
    zip64_locator l;
    ASSERT_TRUE(zip_decode_zip64_locator(bytes(locator), locator.size(), l));
    EXPECT_EQ(l.record_offset, 0x1122334455ULL);
    EXPECT_EQ(l.disks, 1u);
    zip64_end_record r;
    ASSERT_TRUE(zip_decode_zip64_end_record(bytes(zip64), zip64.size(), r));
    EXPECT_EQ(r.record_size, ZIP64_END_RECORD_USUAL_SIZE);
    EXPECT_EQ(r.entries, 3u);
    EXPECT_EQ(r.directory_size, 300u);
    EXPECT_EQ(r.directory_offset, 1ULL << 33);

    for (size_t cut = 0; cut < ZIP64_END_RECORD_SIZE; ++cut) {
        // The end record and the locator are shorter than the loop's range, so each is tried only
        // at lengths that really cut it; from its full size on it would decode.
        if (cut < end.size()) { EXPECT_FALSE(zip_decode_end_record(bytes(end), cut, e)) << cut; }
        if (cut < locator.size()) { EXPECT_FALSE(zip_decode_zip64_locator(bytes(locator), cut, l)) << cut; }
        EXPECT_FALSE(zip_decode_zip64_end_record(bytes(zip64), cut, r)) << cut;
    }
    // Each under another's signature is not the record.
    EXPECT_FALSE(zip_decode_end_record(bytes(locator + locator), 2 * locator.size(), e));
    // There are enough bytes here, 22 for a locator of 20, so the length cannot explain the
    // refusal. The next check repeats the end record three times for the same reason: 66 bytes
    // against the 56 needed.
    EXPECT_FALSE(zip_decode_zip64_locator(bytes(end), end.size(), l));
    EXPECT_FALSE(zip_decode_zip64_end_record(bytes(end + end + end), 3 * end.size(), r));
}

TEST(ZipRecords, HeadersAreAbsentCutOrWhole) {
    const std::string extra = extra_field(0x5455, "\x01\x02\x03\x04\x05");
    const std::string central = central_header("dir/name.txt", extra, "comment");
    const std::string local = local_header("dir/name.txt", extra);
    // The limits follow from the parts: a 12-byte name, a 9-byte extra field and a 7-byte comment.
    // A local header is 30 fixed bytes and 51 in all; a central one is 46 and 74. Below the fixed
    // part a header is absent, from there to the full length it is cut.
    const struct {
        size_t available;
        zip_record_status central, local;
    } cases[] = {
        {0, ZIP_RECORD_ABSENT, ZIP_RECORD_ABSENT},
        {ZIP_LOCAL_HEADER_SIZE - 1, ZIP_RECORD_ABSENT, ZIP_RECORD_ABSENT},
        {ZIP_LOCAL_HEADER_SIZE, ZIP_RECORD_ABSENT, ZIP_RECORD_CUT},
        {ZIP_CENTRAL_RECORD_SIZE - 1, ZIP_RECORD_ABSENT, ZIP_RECORD_CUT},
        {ZIP_CENTRAL_RECORD_SIZE, ZIP_RECORD_CUT, ZIP_RECORD_CUT},
        {local.size() - 1, ZIP_RECORD_CUT, ZIP_RECORD_CUT},  // the last byte of its extra field missing
        {local.size(), ZIP_RECORD_CUT, ZIP_RECORD_WHOLE},
        {central.size() - 1, ZIP_RECORD_CUT, ZIP_RECORD_WHOLE},  // the last byte of its comment missing
        {central.size(), ZIP_RECORD_WHOLE, ZIP_RECORD_WHOLE},
    };
    for (const auto &c : cases) {
        zip_central_header h;
        zip_local_header lh;
        EXPECT_EQ(zip_decode_central_header(bytes(central), c.available, h), c.central) << c.available;
        // The table runs up to the longer central header, so the length is capped to keep the
        // decoder inside the local one.
        EXPECT_EQ(zip_decode_local_header(bytes(local), std::min(c.available, local.size()), lh), c.local)
            << c.available;
        // The length is the full one even when the header is cut: with 46 bytes given it is
        // already 74, which tells a caller how many bytes to supply.
        if (c.central != ZIP_RECORD_ABSENT) { EXPECT_EQ(h.length, central.size()); }
        if (c.local != ZIP_RECORD_ABSENT) { EXPECT_EQ(lh.length, local.size()); }
    }
    zip_central_header h;
    ASSERT_EQ(zip_decode_central_header(bytes(central), central.size(), h), ZIP_RECORD_WHOLE);
    EXPECT_EQ(h.host, ZIP_HOST_UNIX);
    EXPECT_EQ(h.version, 0x14u);
    EXPECT_EQ(h.flags, ZIP_FLAG_UTF8);
    EXPECT_EQ(h.method, ZIP_METHOD_DEFLATED);
    EXPECT_EQ(h.crc, 0x12345678u);
    EXPECT_EQ(h.compressed_size, 7u);
    EXPECT_EQ(h.uncompressed_size, 9u);
    EXPECT_EQ(h.external_attributes, 0100644u << 16);
    EXPECT_EQ(h.local_offset, 1234u);
    // The name has no terminating zero, so the string is built from pointer and length.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.name), h.name_length), "dir/name.txt");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.extra), h.extra_length), extra);
    // A local header is not a central one, nor the other way round.
    EXPECT_EQ(zip_decode_central_header(bytes(local + central), local.size() + central.size(), h), ZIP_RECORD_ABSENT);
    zip_local_header lh;
    EXPECT_EQ(zip_decode_local_header(bytes(central), central.size(), lh), ZIP_RECORD_ABSENT);
}

TEST(ZipRecords, DataDescriptorsOfEveryShape) {
    // The two shapes differ in signature and in size width: 12 bytes without a signature and with
    // 4-byte sizes, 24 with a signature and 8-byte sizes. The decoder is told which shape to
    // expect through its arguments.
    std::string plain4, signed8;
    put32(plain4, 0xaabbccdd), put32(plain4, 10), put32(plain4, 20);
    put32(signed8, ZIP_DESCRIPTOR_SIGNATURE), put32(signed8, 0xaabbccdd), put64(signed8, 1ULL << 40),
        put64(signed8, 1ULL << 41);
    zip_data_descriptor d;
    ASSERT_TRUE(zip_decode_data_descriptor(bytes(plain4), plain4.size(), false, 4, d));
    EXPECT_EQ(d.crc, 0xaabbccddu);
    EXPECT_EQ(d.compressed_size, 10u);
    EXPECT_EQ(d.uncompressed_size, 20u);
    EXPECT_EQ(d.length, 12u);
    ASSERT_TRUE(zip_decode_data_descriptor(bytes(signed8), signed8.size(), true, 8, d));
    EXPECT_EQ(d.compressed_size, 1ULL << 40);
    EXPECT_EQ(d.uncompressed_size, 1ULL << 41);
    EXPECT_EQ(d.length, ZIP_LONGEST_DESCRIPTOR);
    EXPECT_FALSE(zip_decode_data_descriptor(bytes(plain4), plain4.size() - 1, false, 4, d));
    EXPECT_FALSE(zip_decode_data_descriptor(bytes(signed8), signed8.size() - 1, true, 8, d));
    EXPECT_FALSE(zip_decode_data_descriptor(bytes(plain4), plain4.size(), true, 4, d));  // no signature there
    // Size widths of 4 and 8 are accepted above; 6 is refused although the bytes would suffice.
    EXPECT_FALSE(zip_decode_data_descriptor(bytes(signed8), signed8.size(), true, 6, d));
}

TEST(ZipRecords, ExtraFieldsStopAtOneThatOverruns) {
    const std::string two = extra_field(0x000a, "abcd") + extra_field(0x7875, "");
    const struct {
        std::string area;
        size_t fields;
        bool overran;
    } cases[] = {
        {"", 0, false},
        {two, 2, false},
        {two + "x", 2, false},    // 1 to 3 bytes of padding
        {two + "xyz", 2, false},
        {two + extra_field(0x0001, "12345678").substr(0, 11), 2, true},  // its data cut
        {extra_field(0x0001, "1234").substr(0, 4), 0, true},             // a header with no data at all
    };
    for (const auto &c : cases) {
        zip_extra_fields fields{bytes(c.area), c.area.size()};
        zip_extra_field f;
        size_t seen = 0;
        while (zip_next_extra_field(fields, f)) {
            // A field may end exactly at the end of the area, as the empty second field of the
            // 12-byte case does.
            EXPECT_LE(f.data + f.size, bytes(c.area) + c.area.size());
            ++seen;
        }
        EXPECT_EQ(seen, c.fields) << c.area.size();
        // Asked after the walk has stopped, because a false return from the iterator does not tell
        // a clean end or padding from a field that overruns.
        EXPECT_EQ(zip_extra_fields_overran(fields), c.overran) << c.area.size();
    }
}

TEST(ZipRecords, Zip64FieldGivesWhatIsEscapedInOrder) {
    std::string both, one;
    // The order is uncompressed size, compressed size, local offset, disk. Three different powers
    // of two make a swapped pair show up.
    put64(both, 1ULL << 35), put64(both, 1ULL << 34), put64(both, 1ULL << 36), put32(both, 0);
    put64(one, 1ULL << 35);
    // An unrelated field stands first, so the search has to step over it to reach the ZIP64 one.
    const std::string area = extra_field(0x5455, "\x01") + extra_field(ZIP_EXTRA_ZIP64, both);
    zip64_values v;
    v.uncompressed_size = ZIP_ESCAPE32, v.compressed_size = ZIP_ESCAPE32, v.local_offset = ZIP_ESCAPE32;
    ASSERT_TRUE(zip_take_zip64(bytes(area), area.size(), v, true, true));
    EXPECT_EQ(v.uncompressed_size, 1ULL << 35);
    EXPECT_EQ(v.compressed_size, 1ULL << 34);
    EXPECT_EQ(v.local_offset, 1ULL << 36);
    EXPECT_EQ(v.disk, 0u);
    // Nothing escaped: nothing needed. One value escaped, one given.
    zip64_values plain;
    plain.uncompressed_size = 5, plain.compressed_size = 6;
    // A null area of size zero is enough when no value is escaped; the last check of this test
    // refuses the same area when one is.
    EXPECT_TRUE(zip_take_zip64(nullptr, 0, plain, false, false));
    const std::string short_area = extra_field(ZIP_EXTRA_ZIP64, one);
    zip64_values sizes;
    sizes.uncompressed_size = ZIP_ESCAPE32, sizes.compressed_size = 6;
    // The compressed size of 6 is not escaped and takes no place in the field, so the single
    // 8-byte value goes to the uncompressed size.
    EXPECT_TRUE(zip_take_zip64(bytes(short_area), short_area.size(), sizes, false, false));
    EXPECT_EQ(sizes.uncompressed_size, 1ULL << 35);
    // Two escaped, one given; a field cut short; no field.
    sizes.uncompressed_size = ZIP_ESCAPE32, sizes.compressed_size = ZIP_ESCAPE32;
    // Two escaped values need 16 bytes and the field holds 8.
    EXPECT_FALSE(zip_take_zip64(bytes(short_area), short_area.size(), sizes, false, false));
    sizes.uncompressed_size = ZIP_ESCAPE32;
    EXPECT_FALSE(zip_take_zip64(bytes(short_area), short_area.size() - 1, sizes, false, false));
    EXPECT_FALSE(zip_take_zip64(nullptr, 0, sizes, false, false));
}

TEST(ZipRecords, UnicodePathAndXlFields) {
    std::string unicode = "\x01";
    put32(unicode, 0xdeadbeef);
    unicode += "caf\xc3\xa9";
    // The field is made by hand, without its id and size header: data points straight at the
    // version byte. Version and CRC take 5 bytes, leaving 5 for the name.
    zip_extra_field f{ZIP_EXTRA_UNICODE_PATH, bytes(unicode), unicode.size()};
    zip_unicode_path u;
    ASSERT_TRUE(zip_decode_unicode_path(f, u));
    EXPECT_EQ(u.version, 1u);
    EXPECT_EQ(u.name_crc, 0xdeadbeefu);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.name), u.length), "caf\xc3\xa9");
    for (size_t size = 0; size < ZIP_UNICODE_PATH_FIXED; ++size)
        EXPECT_FALSE(zip_decode_unicode_path(zip_extra_field{ZIP_EXTRA_UNICODE_PATH, bytes(unicode), size}, u));
    EXPECT_FALSE(zip_decode_unicode_path(zip_extra_field{ZIP_EXTRA_ZIP64, bytes(unicode), unicode.size()}, u));

    // Bitmap 0x07: version made by, internal and external attributes.
    std::string xl = "\x07";
    // With the bitmap this makes 9 bytes: version at 1, internal attributes at 3, external at 5.
    // The internal value is not checked, but has to be passed over to reach the external one. At
    // size 6 only one of the four external bytes is there, while the version is still reported.
    put16(xl, 0x0314), put16(xl, 0), put32(xl, 0120777u << 16);
    const struct {
        size_t size;
        bool decoded, version, external;
    } cases[] = {
        {0, false, false, false},
        {1, true, false, false},
        {2, true, false, false},         // the version cut
        {3, true, true, false},
        {6, true, true, false},          // the external attributes cut
        {xl.size(), true, true, true},
    };
    for (const auto &c : cases) {
        zip_xl_field x;
        EXPECT_EQ(zip_decode_xl_field(zip_extra_field{ZIP_EXTRA_ATTRIBUTES, bytes(xl), c.size}, x), c.decoded)
            << c.size;
        if (!c.decoded) continue;
        EXPECT_EQ(x.has_version, c.version) << c.size;
        EXPECT_EQ(x.has_external, c.external) << c.size;
        if (c.version) { EXPECT_EQ(x.host, ZIP_HOST_UNIX); }
        if (c.external) { EXPECT_EQ(x.external_attributes, 0120777u << 16); }
    }
    // A bitmap that runs on (high bit set) past the field leaves nothing to read.
    const std::string long_bitmap = "\x85\x80\x80";
    zip_xl_field x;
    // 0x85 sets the bits for version and external attributes as well as the high bit, so values
    // are announced but all three bytes belong to the bitmap. Decoding succeeds and reports
    // neither value.
    ASSERT_TRUE(zip_decode_xl_field(zip_extra_field{ZIP_EXTRA_ATTRIBUTES, bytes(long_bitmap), 3}, x));
    EXPECT_FALSE(x.has_version || x.has_external);
}

}  // namespace
