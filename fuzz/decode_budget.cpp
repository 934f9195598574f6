/*
 * Counts the bytes libarchive hands out by standing between its callers and the real header and
 * data calls, turning a crossed limit into ARCHIVE_FATAL. Both counters are shared by all readers,
 * so decode_budget_reset must run before each new one.
 */
#include "decode_budget.h"

#include <archive_entry.h>

#include <cerrno>

extern "C" int __real_archive_read_data_block(struct archive *, const void **, size_t *, la_int64_t *);
extern "C" int __real_archive_read_next_header(struct archive *, struct archive_entry **);

namespace {

// How far the current entry's data reaches (its offset plus its size, gaps
// included), and what the reader has handed out in all.
la_int64_t entry_reach = 0;
la_int64_t reader_total = 0;

bool spent() {
    return entry_reach > ENTRY_DECODE_BUDGET || reader_total > READER_DECODE_BUDGET;
}

int refuse(struct archive *reader) {
    archive_set_error(reader, EFBIG, "%s", DECODE_BUDGET_TEXT);
    return ARCHIVE_FATAL;
}

}  // namespace

void decode_budget_reset() {
    entry_reach = 0;
    reader_total = 0;
}

extern "C" int __wrap_archive_read_next_header(struct archive *reader, struct archive_entry **entry) {
    entry_reach = 0;
    return __real_archive_read_next_header(reader, entry);
}

extern "C" int __wrap_archive_read_data_block(struct archive *reader, const void **block, size_t *size,
                                              la_int64_t *offset) {
    // Refusing before the real call stops further decoding; a new header clears only entry_reach,
    // so a spent reader_total keeps refusing.
    if (spent()) return refuse(reader);
    const int result = __real_archive_read_data_block(reader, block, size, offset);
    if (result != ARCHIVE_OK) return result;
    const la_int64_t length = static_cast<la_int64_t>(*size);
    // Bounding each operand first keeps the sum below from overflowing on a huge sparse offset.
    if (*offset > ENTRY_DECODE_BUDGET || length > ENTRY_DECODE_BUDGET) {
        entry_reach = ENTRY_DECODE_BUDGET + 1;
    } else if (*offset + length > entry_reach) {
        entry_reach = *offset + length;
    }
    reader_total += length;
    // The crossing block itself is refused: 200 KiB at offset 100 KiB reaches 300 KiB, past 256
    // KiB.
    return spent() ? refuse(reader) : result;
}
