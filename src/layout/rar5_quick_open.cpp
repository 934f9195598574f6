// RAR5 quick open: the block the main header's locator record points at,
// a service header named QO whose data area holds copies of headers. The
// RAR tools read those copies in place of the headers, the archive reader
// and unar never: each copy must be the bytes at the place it names. A
// locator that points at no QO block leaves the RAR tools reading the
// headers themselves.
#include "layout/rar_records.h"
#include "layout/rar_walk.h"

#include <cstring>

namespace {

// Whether the `length` bytes at `at` of the file are the `length` bytes at
// `copy`; 1 yes, 0 no, -1 when they cannot be read.
int bytes_equal(layout_bytes &bytes, int64_t at, int64_t copy, uint64_t length) {
    if (at < 0 || copy < 0 || length > static_cast<uint64_t>(bytes.size - at) ||
        length > static_cast<uint64_t>(bytes.size - copy))
        return 0;
    unsigned char piece[4096];
    for (uint64_t done = 0; done < length;) {
        const size_t n = length - done < sizeof piece ? static_cast<size_t>(length - done) : sizeof piece;
        const unsigned char *q = layout_bytes_at(bytes, copy + static_cast<int64_t>(done), n);
        if (q == nullptr) return -1;
        std::memcpy(piece, q, n);
        const unsigned char *o = layout_bytes_at(bytes, at + static_cast<int64_t>(done), n);
        if (o == nullptr) return -1;
        if (std::memcmp(piece, o, n) != 0) return 0;
        done += n;
    }
    return 1;
}

// Whether the QO block's extra area, h[extra_at, readable), holds an
// encryption record or cannot be read: copies the RAR tools would have to
// decrypt are copies no one else can hold to the headers.
bool copies_hidden(const unsigned char *h, size_t extra_at, size_t readable) {
    rar5_extra_iterator records{};
    records.h = h;
    records.at = extra_at;
    records.end = readable;
    rar5_extra_record record;
    for (;;) {
        const rar5_extra_step step = rar5_next_extra_record(records, record);
        if (step == rar5_extra_step::end) return false;
        if (step == rar5_extra_step::damaged || !record.typed || record.type == RAR5_SERVICE_ENCRYPTION) return true;
    }
}

}  // namespace

layout_refusal rar5_check_quick_open(layout_bytes &bytes, int64_t at) {
    rar5_block_at qo;
    if (!rar5_read_block(bytes, at, qo) || qo.block.type != RAR5_SERVICE) return LAYOUT_OK;
    const size_t length = static_cast<size_t>(qo.block.header_size), readable = qo.readable;
    const unsigned char *h = layout_bytes_at(bytes, qo.header_start, readable);
    if (h == nullptr) return LAYOUT_OK;
    rar5_file_header service;
    if (!rar5_decode_file_header(h, readable, qo.block.fields, service) || service.name_length != 2 ||
        std::memcmp(h + service.name_at, "QO", 2) != 0)
        return LAYOUT_OK;
    if (qo.block.extra_size > 0) {
        if (qo.block.extra_size > length - qo.block.fields) return LAYOUT_QUICK_OPEN;
        const size_t extra_at = length - static_cast<size_t>(qo.block.extra_size);
        if (extra_at > readable || copies_hidden(h, extra_at, readable)) return LAYOUT_QUICK_OPEN;
    }
    // The RAR tools read the records from the data area's start, as many
    // bytes as the unpacked size says.
    const int64_t data = qo.header_start + static_cast<int64_t>(length);
    if (service.unpacked_size > static_cast<uint64_t>(bytes.size - data)) return LAYOUT_QUICK_OPEN;
    const int64_t data_end = data + static_cast<int64_t>(service.unpacked_size);
    for (int64_t r = data; r < data_end;) {
        const int64_t left = data_end - r;
        const size_t probe = left < static_cast<int64_t>(RAR5_QUICK_OPEN_LEAD_SIZE) ? static_cast<size_t>(left)
                                                                                   : RAR5_QUICK_OPEN_LEAD_SIZE;
        const unsigned char *q = layout_bytes_at(bytes, r, probe);
        if (q == nullptr) return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_QUICK_OPEN;
        rar5_quick_open_record record;
        if (!rar5_decode_quick_open_record(q, probe, static_cast<uint64_t>(left), record) || record.distance > static_cast<uint64_t>(at))
            return LAYOUT_QUICK_OPEN;
        const int equal = bytes_equal(bytes, at - static_cast<int64_t>(record.distance),
                                      r + static_cast<int64_t>(record.copy_at), record.header_size);
        if (equal < 0) return LAYOUT_READ_FAILED;
        if (equal == 0) return LAYOUT_QUICK_OPEN;
        r += static_cast<int64_t>(record.length);
    }
    return LAYOUT_OK;
}
