/*
 * Feeds the characters of one segment to the path's hash in decomposed form, one at a time,
 * without building the decomposed string. Each character is split by arithmetic or table lookup,
 * and every resulting piece goes through put_decomposed, which decides whether it can be hashed
 * yet. The normalizer carries the held marks from one character to the next. Both lookups are
 * binary searches, so their tables must be sorted by code point, and the combining ranges must not
 * overlap.
 */
#include "layout/entry_path_normal.h"

#include "entry_path_tables.h"

#include <cstddef>
#include <cstdint>

namespace {

// Hangul syllables decompose by their algorithm.
constexpr uint32_t HANGUL_FIRST = 0xac00, HANGUL_COUNT = 11172;
// TRAIL_FIRST is one below the first trailing consonant, since index 0 means the syllable has
// none.
constexpr uint32_t LEAD_FIRST = 0x1100, VOWEL_FIRST = 0x1161, TRAIL_FIRST = 0x11a7;
constexpr uint32_t VOWEL_COUNT = 21, TRAIL_COUNT = 28;

// Below these no character decomposes, or combines.
constexpr uint32_t FIRST_DECOMPOSED = 0xc0;
constexpr uint32_t FIRST_COMBINING = 0x300;

unsigned combining_class(uint32_t c) {
    if (c < FIRST_COMBINING) return 0;
    size_t low = 0, high = sizeof(COMBINING) / sizeof(COMBINING[0]);
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (c < COMBINING[mid].first)
            high = mid;
        else if (c > COMBINING[mid].last)
            low = mid + 1;
        else
            return COMBINING[mid].combining;
    }
    return 0;
}

const entry_path_decomposition *decomposition_of(uint32_t c) {
    size_t low = 0, high = sizeof(DECOMPOSITIONS) / sizeof(DECOMPOSITIONS[0]);
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (c < DECOMPOSITIONS[mid].code_point)
            high = mid;
        else if (c > DECOMPOSITIONS[mid].code_point)
            low = mid + 1;
        else
            return &DECOMPOSITIONS[mid];
    }
    return nullptr;
}

// One segment's characters in canonical decomposition: a starter goes into
// the hash at once, the combining marks after it wait until the next
// starter and go in ordered by class (a stable sort). A run of more marks
// than the buffer holds goes in in the buffer's pieces.
struct normalizer {
    path_hash &p;
    uint32_t marks[32] = {};
    uint8_t classes[32] = {};
    size_t pending = 0;
};

void flush_marks(normalizer &n) {
    for (size_t i = 1; i < n.pending; ++i) {
        const uint32_t mark = n.marks[i];
        const uint8_t cls = n.classes[i];
        size_t j = i;
        // The strict comparison keeps marks of equal class in the order they came; classes 230,
        // 220 become 220, 230.
        for (; j > 0 && n.classes[j - 1] > cls; --j) {
            n.marks[j] = n.marks[j - 1];
            n.classes[j] = n.classes[j - 1];
        }
        n.marks[j] = mark;
        n.classes[j] = cls;
    }
    for (size_t i = 0; i < n.pending; ++i) path_hash_character(n.p, n.marks[i]);
    n.pending = 0;
}

void put_decomposed(normalizer &n, uint32_t c) {
    const unsigned cls = combining_class(c);
    if (cls == 0) {
        if (n.pending > 0) flush_marks(n);
        path_hash_character(n.p, c);
        return;
    }
    if (n.pending == sizeof(n.marks) / sizeof(n.marks[0])) flush_marks(n);
    n.marks[n.pending] = c;
    n.classes[n.pending] = static_cast<uint8_t>(cls);
    ++n.pending;
}

void put_normalized(normalizer &n, uint32_t c) {
    if (c < FIRST_DECOMPOSED) {
        put_decomposed(n, c);
        return;
    }
    if (c >= HANGUL_FIRST && c < HANGUL_FIRST + HANGUL_COUNT) {
        const uint32_t s = c - HANGUL_FIRST;
        // For U+D55C, s is 10588: lead 18 gives U+1112, vowel 0 gives U+1161 and trail 4 gives
        // U+11AB.
        put_decomposed(n, LEAD_FIRST + s / (VOWEL_COUNT * TRAIL_COUNT));
        put_decomposed(n, VOWEL_FIRST + (s % (VOWEL_COUNT * TRAIL_COUNT)) / TRAIL_COUNT);
        if (s % TRAIL_COUNT != 0) put_decomposed(n, TRAIL_FIRST + s % TRAIL_COUNT);
        return;
    }
    const entry_path_decomposition *d = decomposition_of(c);
    if (d == nullptr) {
        put_decomposed(n, c);
        return;
    }
    // The pieces are not looked up again, so a table entry must hold the full decomposition.
    for (size_t i = 0; i < d->length; ++i) put_decomposed(n, DECOMPOSED[d->at + i]);
}

}  // namespace

void path_hash_normalized(path_hash &p, const name_reader &r) {
    name_reader reader = r;
    normalizer n{p};
    uint32_t c = 0;
    while (name_reader_next(reader, c)) put_normalized(n, c);
    // No starter follows the last marks: without this, "e" with a final U+0301 would hash like
    // plain "e".
    flush_marks(n);
}
