#include "layout/zip_entry_check.h"

#include "entry/entry_type.h"
#include "layout/archive_layout.h"
#include "layout/libarchive_model.h"

#include <zlib.h>

#include <cstring>
#include <initializer_list>

namespace {

// The flags that change what a reader does with the data: both headers must say the same.
constexpr uint16_t FLAGS_THAT_MUST_AGREE = ZIP_FLAG_ENCRYPTED | ZIP_FLAG_DESCRIPTOR | ZIP_FLAG_STRONG_ENCRYPTION;

bool ends_in_slash(const unsigned char *name, size_t length) {
    return length > 0 && name[length - 1] == '/';
}

// The data descriptor after data ending at `data_end`: its length, or 0
// when it does not say what the central directory header says. With or
// without the signature, sizes of 4 bytes or of 8 (after a Zip64 entry):
// whichever agrees.
size_t descriptor_length(layout_bytes &bytes, int64_t data_end, const central_entry &e) {
    const unsigned char *p = layout_bytes_at(bytes, data_end, 4);
    if (p == nullptr) return 0;
    const bool signed_ = zip_signature_is(p, ZIP_DESCRIPTOR_SIGNATURE);
    for (const size_t width : {size_t{4}, size_t{8}}) {
        zip_data_descriptor d;
        const size_t length = (signed_ ? 4 : 0) + 4 + 2 * width;
        p = layout_bytes_at(bytes, data_end, length);
        if (p == nullptr || !zip_decode_data_descriptor(p, length, signed_, width, d)) continue;
        if (d.crc == e.header.crc && d.compressed_size == e.values.compressed_size &&
            d.uncompressed_size == e.values.uncompressed_size)
            return d.length;
    }
    return 0;
}

// The target of the link `e`, whose data starts at `data`, as the archive
// reader hands it out with the header: the data, stored or deflated, when
// it is ASCII without a NUL (converted, other bytes could change). Sets
// e.target_hash and e.target_compared; leaves them unset otherwise.
void read_link_target(layout_bytes &bytes, central_entry &e, int64_t data) {
    const uint64_t packed = e.values.compressed_size;
    if (packed > ZIP_READER_LONGEST_LINK || (e.header.flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) != 0)
        return;
    const unsigned char *p = layout_bytes_at(bytes, data, static_cast<size_t>(packed));
    if (p == nullptr) return;
    unsigned char inflated[ZIP_READER_LONGEST_LINK];
    size_t length = static_cast<size_t>(packed);
    if (e.header.method == ZIP_METHOD_DEFLATED) {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return;
        z.next_in = const_cast<unsigned char *>(p);
        z.avail_in = static_cast<uInt>(packed);
        z.next_out = inflated;
        z.avail_out = sizeof inflated;
        const int result = inflate(&z, Z_FINISH);
        length = sizeof inflated - z.avail_out;
        inflateEnd(&z);
        if (result != Z_STREAM_END) return;
        p = inflated;
    } else if (e.header.method != ZIP_METHOD_STORED) {
        return;
    }
    const name_bytes seen = look_at_name(p, length);
    if (seen.nul || seen.high) return;
    e.target_hash = layout_name_hash(p, length);
    e.target_compared = true;
}

}  // namespace

layout_refusal zip_read_central_entry(layout_bytes &bytes, const central_directory &cd, int64_t at,
                                      central_entry &e) {
    e = central_entry{};
    zip_central_header &h = e.header;
    if (zip_read_central_header(bytes, at, cd.end, h) != ZIP_RECORD_WHOLE) return LAYOUT_BAD_DIRECTORY;
    zip64_values &v = e.values;
    v.uncompressed_size = h.uncompressed_size;
    v.compressed_size = h.compressed_size;
    v.local_offset = h.local_offset;
    v.disk = h.disk;
    if (!zip_take_zip64(h.extra, h.extra_length, v, h.local_offset == ZIP_ESCAPE32, h.disk == ZIP_ESCAPE16))
        return LAYOUT_BAD_DIRECTORY;
    if (v.disk != 0) return LAYOUT_VOLUME;
    e.seen = look_at_name(h.name, h.name_length);
    name_reading reading;
    layout_refusal refusal =
        zip_check_name(h.name, h.name_length, e.seen, h.host, h.flags, h.extra, h.extra_length, reading);
    if (refusal == LAYOUT_OK) refusal = zip_check_type(h, v);
    if (refusal != LAYOUT_OK) return refusal;
    e.compared = reading.compared;
    // The archive reader reads the central header's "xl" field too; no
    // other reader does.
    const bool slash = ends_in_slash(h.name, h.name_length);
    unsigned host = h.host;
    const uint32_t base_type = zip_reader_mode_type(h.host, h.external_attributes);
    e.mode_type = zip_reader_mode_type_after_xl(h.extra, h.extra_length, host, base_type);
    e.reader_host = host;
    e.type = zip_reader_type_letter(e.mode_type, slash);
    if (e.type != zip_reader_type_letter(base_type, slash)) return LAYOUT_READERS_TYPE_ENTRY_OTHERWISE;
    if (v.local_offset > static_cast<uint64_t>(INT64_MAX) || v.compressed_size > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(static_cast<int64_t>(v.local_offset), cd.shift, &e.local_offset) || e.local_offset < 0)
        return LAYOUT_NO_LOCAL_HEADER;
    e.listed = zip_reader_takes_central_values(h, v, cd.shift, e.local_offset, reading.raw);
    return LAYOUT_OK;
}

layout_refusal zip_check_local_header(layout_bytes &bytes, central_entry &e, int64_t directory_start, int64_t *end) {
    zip_local_header l;
    const zip_record_status status = zip_read_local_header(bytes, e.local_offset, l);
    if (status == ZIP_RECORD_ABSENT) return LAYOUT_NO_LOCAL_HEADER;
    const zip_central_header &c = e.header;
    if (((l.flags ^ c.flags) & FLAGS_THAT_MUST_AGREE) != 0 || l.method != c.method) return LAYOUT_LOCAL_DISAGREES;
    if (status != ZIP_RECORD_WHOLE) return LAYOUT_OVERLAP;
    // Mostly the central header's name again: what its bytes hold is known.
    const bool same_name = l.name_length == c.name_length && std::memcmp(l.name, c.name, l.name_length) == 0;
    name_reading reading;
    const layout_refusal refusal = zip_check_name(l.name, l.name_length, same_name ? e.seen : look_at_name(l.name, l.name_length),
                                                  l.host, l.flags, l.extra, l.extra_length, reading);
    if (refusal != LAYOUT_OK) return refusal;
    if (e.listed && !(reading.raw && same_name && zip_reader_reads_extra_plainly(l.extra, l.extra_length)))
        e.listed = false;
    // The local "xl" field gives the archive reader attributes of its own,
    // read under the system the local header's version bytes name.
    unsigned host = l.host;
    const bool slash = ends_in_slash(l.name, l.name_length);
    if (zip_reader_type_letter(zip_reader_mode_type_after_xl(l.extra, l.extra_length, host, e.mode_type), slash) !=
        e.type)
        return LAYOUT_LOCAL_DISAGREES;
    zip64_values v;
    v.uncompressed_size = l.uncompressed_size;
    v.compressed_size = l.compressed_size;
    const bool escaped = v.uncompressed_size == ZIP_ESCAPE32 || v.compressed_size == ZIP_ESCAPE32;
    if (escaped && !zip_take_zip64(l.extra, l.extra_length, v, false, false)) return LAYOUT_LOCAL_DISAGREES;
    // With a data descriptor the local header may leave each value out
    // (zero); whatever it gives must be the central header's.
    const bool may_leave_out = (l.flags & ZIP_FLAG_DESCRIPTOR) != 0;
    const auto agrees = [may_leave_out](uint64_t local, uint64_t central) {
        return local == central || (may_leave_out && local == 0);
    };
    if (!agrees(l.crc, c.crc) || !agrees(v.compressed_size, e.values.compressed_size) ||
        !agrees(v.uncompressed_size, e.values.uncompressed_size))
        return LAYOUT_LOCAL_DISAGREES;
    int64_t at = 0;
    if (__builtin_add_overflow(e.local_offset, static_cast<int64_t>(l.length), &at) ||
        __builtin_add_overflow(at, static_cast<int64_t>(e.values.compressed_size), &at) || at > directory_start)
        return LAYOUT_OVERLAP;
    if (e.type == ENTRY_LINK) read_link_target(bytes, e, e.local_offset + static_cast<int64_t>(l.length));
    if ((l.flags & ZIP_FLAG_DESCRIPTOR) != 0) {
        const size_t length = descriptor_length(bytes, at, e);
        if (length == 0) return LAYOUT_DESCRIPTOR_DISAGREES;
        at += static_cast<int64_t>(length);
        if (at > directory_start) return LAYOUT_OVERLAP;
    }
    *end = at;
    return LAYOUT_OK;
}
