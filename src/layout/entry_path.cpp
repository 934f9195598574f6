#include "layout/entry_path.h"

#include "layout/entry_path_tables.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t HASH_SEED = 0x6a09e667f3bcc909ULL;
constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ULL;

// The characters of a path go into the hash one at a time.
uint64_t hash_step(uint64_t h, uint32_t c) {
    h = (h ^ c) * HASH_MULTIPLIER;
    return h ^ (h >> 29);
}

uint64_t hash_finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Hangul syllables decompose by their algorithm.
constexpr uint32_t HANGUL_FIRST = 0xac00, HANGUL_COUNT = 11172;
constexpr uint32_t LEAD_FIRST = 0x1100, VOWEL_FIRST = 0x1161, TRAIL_FIRST = 0x11a7;
constexpr uint32_t VOWEL_COUNT = 21, TRAIL_COUNT = 28;

// Below these no character decomposes, or combines.
constexpr uint32_t FIRST_DECOMPOSED = 0xc0;
constexpr uint32_t FIRST_COMBINING = 0x300;

// Invalid UTF-8 bytes stand for themselves, as characters no valid text holds.
constexpr uint32_t INVALID_BYTE = 0x110000;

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
    uint64_t h;
    uint32_t marks[32];
    uint8_t classes[32];
    size_t pending;
};

void flush_marks(normalizer &n) {
    for (size_t i = 1; i < n.pending; ++i) {
        const uint32_t mark = n.marks[i];
        const uint8_t cls = n.classes[i];
        size_t j = i;
        for (; j > 0 && n.classes[j - 1] > cls; --j) {
            n.marks[j] = n.marks[j - 1];
            n.classes[j] = n.classes[j - 1];
        }
        n.marks[j] = mark;
        n.classes[j] = cls;
    }
    for (size_t i = 0; i < n.pending; ++i) n.h = hash_step(n.h, n.marks[i]);
    n.pending = 0;
}

void put_decomposed(normalizer &n, uint32_t c) {
    const unsigned cls = combining_class(c);
    if (cls == 0) {
        if (n.pending > 0) flush_marks(n);
        n.h = hash_step(n.h, c);
        return;
    }
    if (n.pending == sizeof(n.marks) / sizeof(n.marks[0])) flush_marks(n);
    n.marks[n.pending] = c;
    n.classes[n.pending] = static_cast<uint8_t>(cls);
    ++n.pending;
}

void put(normalizer &n, uint32_t c) {
    if (c < FIRST_DECOMPOSED) {
        put_decomposed(n, c);
        return;
    }
    if (c >= HANGUL_FIRST && c < HANGUL_FIRST + HANGUL_COUNT) {
        const uint32_t s = c - HANGUL_FIRST;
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
    for (size_t i = 0; i < d->length; ++i) put_decomposed(n, DECOMPOSED[d->at + i]);
}

// The next character of UTF-8 text at name[*at], *at moved past it; a byte
// that starts no well-formed sequence (overlong forms, surrogates and
// values past U+10FFFF included) is a character of its own.
uint32_t next_utf8(const unsigned char *name, size_t length, size_t *at) {
    const unsigned char b = name[*at];
    size_t more = 0;
    uint32_t c = 0, least = 0;
    if (b < 0x80U) {
        *at += 1;
        return b;
    }
    if (b >= 0xc2U && b <= 0xdfU) {
        more = 1;
        c = b & 0x1fU;
        least = 0x80;
    } else if (b >= 0xe0U && b <= 0xefU) {
        more = 2;
        c = b & 0x0fU;
        least = 0x800;
    } else if (b >= 0xf0U && b <= 0xf4U) {
        more = 3;
        c = b & 0x07U;
        least = 0x10000;
    } else {
        *at += 1;
        return INVALID_BYTE + b;
    }
    if (length - *at <= more) {
        *at += 1;
        return INVALID_BYTE + b;
    }
    for (size_t i = 1; i <= more; ++i) {
        const unsigned char k = name[*at + i];
        if ((k & 0xc0U) != 0x80U) {
            *at += 1;
            return INVALID_BYTE + b;
        }
        c = (c << 6) | (k & 0x3fU);
    }
    if (c < least || c > 0x10ffffU || (c >= 0xd800U && c <= 0xdfffU)) {
        *at += 1;
        return INVALID_BYTE + b;
    }
    *at += more + 1;
    return c;
}

// Hashes one segment's characters.
uint64_t hash_segment(uint64_t h, const unsigned char *segment, size_t length, name_encoding encoding, bool ascii) {
    if (ascii) {
        for (size_t i = 0; i < length; ++i) h = hash_step(h, segment[i]);
        return h;
    }
    normalizer n{h, {}, {}, 0};
    for (size_t i = 0; i < length;) {
        if (encoding == name_encoding::cp437) {
            const unsigned char b = segment[i++];
            put(n, b < 0x80U ? b : CP437_HIGH[b - 0x80U]);
        } else {
            put(n, next_utf8(segment, length, &i));
        }
    }
    flush_marks(n);
    return n.h;
}

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The set's slots: the hash with its lowest bit clear, and that bit set
// while only directories reached the path; 0 is a free slot.
constexpr uint64_t DIRECTORY_BIT = 1;

// The slot a key is looked for from: the key's share of the capacity, from
// its high 32 bits (any capacity up to MOST_SLOTS, so the set takes 10
// bytes a path).
constexpr size_t MOST_SLOTS = size_t{1} << 32;

size_t slot_of(uint64_t key, size_t capacity) { return static_cast<size_t>(((key >> 32) * capacity) >> 32); }

size_t next_slot(size_t at, size_t capacity) { return at + 1 == capacity ? 0 : at + 1; }

// Room for `count` paths: at most four slots in five taken.
constexpr bool room_for(size_t count, size_t capacity) { return count <= capacity / 5 * 4; }

bool grow(path_set &set) {
    const size_t capacity = set.capacity * 2;
    if (capacity > MOST_SLOTS) return false;
    uint64_t *slots = static_cast<uint64_t *>(std::calloc(capacity, sizeof(uint64_t)));
    if (slots == nullptr) return false;
    for (size_t i = 0; i < set.capacity; ++i) {
        const uint64_t slot = set.slots[i];
        if (slot == 0) continue;
        size_t at = slot_of(slot & ~DIRECTORY_BIT, capacity);
        while (slots[at] != 0) at = next_slot(at, capacity);
        slots[at] = slot;
    }
    std::free(set.slots);
    set.slots = slots;
    set.capacity = capacity;
    return true;
}

// The most slots a set starts with, whatever count a directory declares.
constexpr size_t MOST_FIRST_SLOTS = size_t{1} << 22;
static_assert(room_for(MOST_FIRST_SLOTS, MOST_FIRST_SLOTS / 4 * 5 + 16), "the first slots hold the paths expected");

}  // namespace

uint64_t entry_path_hash(const unsigned char *name, size_t length, name_encoding encoding, bool *empty) {
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) ascii &= name[i] < 0x80U;
    uint64_t h = HASH_SEED;
    bool first = true;
    size_t at = 0;
    while (at < length) {
        const void *slash = std::memchr(name + at, '/', length - at);
        const size_t end = slash != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(slash) - name)
                                            : length;
        const unsigned char *segment = name + at;
        size_t segment_length = end - at;
        at = end + 1;
        // bsdtar strips drive letters until the first segment it keeps.
        while (first && segment_length >= 2 && is_letter(segment[0]) && segment[1] == ':') {
            segment += 2;
            segment_length -= 2;
        }
        // Every extractor drops empty and `.` segments; unzip, 7-Zip and
        // zipfile drop `..` segments wherever they stand (bsdtar refuses them).
        if (segment_length == 0 || (segment_length == 1 && segment[0] == '.') ||
            (segment_length == 2 && segment[0] == '.' && segment[1] == '.'))
            continue;
        if (!first) h = hash_step(h, '/');
        h = hash_segment(h, segment, segment_length, encoding, ascii);
        first = false;
    }
    *empty = first;
    uint64_t key = hash_finish(h) & ~DIRECTORY_BIT;
    if (key == 0) key = 2;
    return key;
}

bool path_set_init(path_set &set, size_t expected) {
    if (expected > MOST_FIRST_SLOTS) expected = MOST_FIRST_SLOTS;
    set = path_set{nullptr, expected / 4 * 5 + 16, 0};
    set.slots = static_cast<uint64_t *>(std::calloc(set.capacity, sizeof(uint64_t)));
    if (set.slots == nullptr) {
        set.capacity = 0;
        return false;
    }
    return true;
}

void path_set_free(path_set &set) {
    std::free(set.slots);
    set = path_set{nullptr, 0, 0};
}

int path_set_add(path_set &set, const unsigned char *name, size_t length, name_encoding encoding, bool directory) {
    bool empty = false;
    const uint64_t key = entry_path_hash(name, length, encoding, &empty);
    if (empty) return PATH_NEW;
    if (set.capacity == 0) return PATH_NO_MEMORY;
    size_t at = slot_of(key, set.capacity);
    for (;;) {
        const uint64_t slot = set.slots[at];
        if (slot == 0) break;
        if ((slot & ~DIRECTORY_BIT) == key) return directory && (slot & DIRECTORY_BIT) != 0 ? PATH_NEW : PATH_TAKEN;
        at = next_slot(at, set.capacity);
    }
    if (!room_for(set.used + 1, set.capacity)) {
        if (!grow(set)) return PATH_NO_MEMORY;
        at = slot_of(key, set.capacity);
        while (set.slots[at] != 0) at = next_slot(at, set.capacity);
    }
    set.slots[at] = key | (directory ? DIRECTORY_BIT : 0);
    ++set.used;
    return PATH_NEW;
}
