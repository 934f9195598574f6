#include "layout/entry_path.h"

#include "layout/entry_path_tables.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t HASH_SEED = 0x6a09e667f3bcc909ULL;
constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ULL;

// A segment goes into its hash as the UTF-8 bytes of its characters (an
// invalid byte b of a name as 0xff b, which no UTF-8 text holds), eight
// bytes a step, and a path into its hash as its segments' hashes, from the
// last segment to the first, a step each; each step is a bijection of the
// state for a given word.
struct path_hash {
    uint64_t h;
    uint64_t word;    // the bytes since the last step, the first lowest
    unsigned filled;  // how many
};

uint64_t hash_step(uint64_t h, uint64_t word) {
    h = (h ^ word) * HASH_MULTIPLIER;
    return h ^ (h >> 29);
}

void put_byte(path_hash &p, unsigned char b) {
    p.word |= static_cast<uint64_t>(b) << (8 * p.filled);
    if (++p.filled == 8) {
        p.h = hash_step(p.h, p.word);
        p.word = 0;
        p.filled = 0;
    }
}

// ASCII bytes, eight at a time once the hash stands at a step.
void put_ascii(path_hash &p, const unsigned char *bytes, size_t length) {
    size_t i = 0;
    while (i < length && p.filled != 0) put_byte(p, bytes[i++]);
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        p.h = hash_step(p.h, word);
    }
    while (i < length) put_byte(p, bytes[i++]);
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

void put_character(path_hash &p, uint32_t c) {
    if (c < 0x80U) {
        put_byte(p, static_cast<unsigned char>(c));
    } else if (c >= INVALID_BYTE) {
        put_byte(p, 0xffU);
        put_byte(p, static_cast<unsigned char>(c - INVALID_BYTE));
    } else if (c < 0x800U) {
        put_byte(p, static_cast<unsigned char>(0xc0U | (c >> 6)));
        put_byte(p, static_cast<unsigned char>(0x80U | (c & 0x3fU)));
    } else if (c < 0x10000U) {
        put_byte(p, static_cast<unsigned char>(0xe0U | (c >> 12)));
        put_byte(p, static_cast<unsigned char>(0x80U | ((c >> 6) & 0x3fU)));
        put_byte(p, static_cast<unsigned char>(0x80U | (c & 0x3fU)));
    } else {
        put_byte(p, static_cast<unsigned char>(0xf0U | (c >> 18)));
        put_byte(p, static_cast<unsigned char>(0x80U | ((c >> 12) & 0x3fU)));
        put_byte(p, static_cast<unsigned char>(0x80U | ((c >> 6) & 0x3fU)));
        put_byte(p, static_cast<unsigned char>(0x80U | (c & 0x3fU)));
    }
}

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
    for (size_t i = 0; i < n.pending; ++i) put_character(n.p, n.marks[i]);
    n.pending = 0;
}

void put_decomposed(normalizer &n, uint32_t c) {
    const unsigned cls = combining_class(c);
    if (cls == 0) {
        if (n.pending > 0) flush_marks(n);
        put_character(n.p, c);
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

// The hash of one segment's characters, in canonical decomposition.
uint64_t segment_hash(const unsigned char *segment, size_t length, name_encoding encoding, bool ascii) {
    path_hash p{HASH_SEED, 0, 0};
    if (ascii) {
        put_ascii(p, segment, length);
    } else {
        normalizer n{p, {}, {}, 0};
        for (size_t i = 0; i < length;) {
            if (encoding == name_encoding::cp437) {
                const unsigned char b = segment[i++];
                put(n, b < 0x80U ? b : CP437_HIGH[b - 0x80U]);
            } else {
                put(n, next_utf8(segment, length, &i));
            }
        }
        flush_marks(n);
    }
    return hash_step(p.h, p.word | static_cast<uint64_t>(p.filled) << 56);
}

bool only_dots(const unsigned char *segment, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (segment[i] != '.') return false;
    return true;
}

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The set's slots: the hash with its lowest bit clear, and that bit set
// while only directories reached the path; 0 is a free slot.
constexpr uint64_t DIRECTORY_BIT = 1;

// The slot a key is looked for from: the key mixed with the set's seed,
// scaled to the capacity by its high 32 bits (any capacity up to
// MOST_SLOTS). The seed is random, so no archive can be made whose paths
// crowd one stretch of the table and make every addition walk it.
constexpr size_t MOST_SLOTS = size_t{1} << 32;

size_t slot_of(uint64_t key, uint64_t seed, size_t capacity) {
    const uint64_t mixed = hash_finish(key ^ seed);
    return static_cast<size_t>(((mixed >> 32) * capacity) >> 32);
}

size_t next_slot(size_t at, size_t capacity) { return at + 1 == capacity ? 0 : at + 1; }

// Room for `count` paths: at most 15 slots in 16 taken (8.5 bytes a path;
// an addition looks at 8 slots on average while the set fills).
constexpr bool room_for(size_t count, size_t capacity) { return count <= capacity - capacity / 16; }

constexpr size_t slots_for(size_t count) { return count + count / 15 + 16; }

// Half as many slots again: names read two ways (CP437 and the bytes as
// they stand) can outgrow the count the set was made for.
bool grow(path_set &set) {
    const size_t capacity = set.capacity + set.capacity / 2;
    if (capacity > MOST_SLOTS) return false;
    uint64_t *slots = static_cast<uint64_t *>(std::calloc(capacity, sizeof(uint64_t)));
    if (slots == nullptr) return false;
    for (size_t i = 0; i < set.capacity; ++i) {
        const uint64_t slot = set.slots[i];
        if (slot == 0) continue;
        size_t at = slot_of(slot & ~DIRECTORY_BIT, set.seed, capacity);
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
static_assert(room_for(MOST_FIRST_SLOTS, slots_for(MOST_FIRST_SLOTS)), "the first slots hold the paths expected");
static_assert(room_for(0, slots_for(0)) && room_for(1000, slots_for(1000)), "the first slots hold the paths expected");

// Adds one path's key: PATH_NEW, PATH_TAKEN or PATH_NO_MEMORY.
int add_key(path_set &set, uint64_t key, bool directory) {
    if (set.capacity == 0) return PATH_NO_MEMORY;
    size_t at = slot_of(key, set.seed, set.capacity);
    for (;;) {
        const uint64_t slot = set.slots[at];
        if (slot == 0) break;
        if ((slot & ~DIRECTORY_BIT) == key) return directory && (slot & DIRECTORY_BIT) != 0 ? PATH_NEW : PATH_TAKEN;
        at = next_slot(at, set.capacity);
    }
    if (!room_for(set.used + 1, set.capacity)) {
        if (!grow(set)) return PATH_NO_MEMORY;
        at = slot_of(key, set.seed, set.capacity);
        while (set.slots[at] != 0) at = next_slot(at, set.capacity);
    }
    set.slots[at] = key | (directory ? DIRECTORY_BIT : 0);
    ++set.used;
    return PATH_NEW;
}

}  // namespace

size_t entry_path_hashes(const unsigned char *name, size_t length, name_encoding encoding, uint64_t hashes[2]) {
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, name + i, 8);
        high |= word;
    }
    for (; i < length; ++i) high |= name[i];
    const bool ascii = (high & 0x8080808080808080ULL) == 0;
    // The segments from the last to the first, so that a `..` is known
    // before the segment it climbs out of: `dropped` leaves out every `..`,
    // `climbed` also the segment before each.
    uint64_t dropped = HASH_SEED, climbed = HASH_SEED;
    size_t kept = 0, climbed_kept = 0, climbs = 0;
    bool any_climb = false;
    size_t end = length;  // of the segment next looked at, from the last
    for (;;) {
        const void *slash = end > 0 ? memrchr(name, '/', end) : nullptr;
        const size_t start =
            slash != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(slash) - name) + 1 : 0;
        const unsigned char *segment = name + start;
        size_t segment_length = end - start;
        // bsdtar strips drive letters before the first segment it keeps,
        // unar before any segment.
        while (segment_length >= 2 && is_letter(segment[0]) && segment[1] == ':') {
            segment += 2;
            segment_length -= 2;
        }
        const bool dots = segment_length >= 3 && only_dots(segment, segment_length);
        if (segment_length == 2 && segment[0] == '.' && segment[1] == '.') {
            any_climb = true;
            ++climbs;
        } else if (segment_length != 0 && !(segment_length == 1 && segment[0] == '.')) {
            const uint64_t h = segment_hash(segment, segment_length, encoding, ascii);
            dropped = hash_step(dropped, h);
            ++kept;
            // Java's jar climbs out of a segment for three dots or more
            // before a slash as it does for two.
            if (dots && end < length) {
                any_climb = true;
                ++climbs;
            } else if (climbs > 0) {
                --climbs;
            } else {
                climbed = hash_step(climbed, h);
                ++climbed_kept;
            }
        }
        if (slash == nullptr) break;
        end = start - 1;
    }
    size_t count = 0;
    const auto key_of = [](uint64_t h) {
        const uint64_t key = hash_finish(h) & ~uint64_t{1};
        return key != 0 ? key : 2;
    };
    if (kept > 0) hashes[count++] = key_of(dropped);
    if (any_climb && climbed_kept > 0 && key_of(climbed) != hashes[0]) hashes[count++] = key_of(climbed);
    return count;
}

bool path_set_init(path_set &set, size_t expected) {
    if (expected > MOST_FIRST_SLOTS) expected = MOST_FIRST_SLOTS;
    set = path_set{nullptr, slots_for(expected), 0, 0};
    set.slots = static_cast<uint64_t *>(std::calloc(set.capacity, sizeof(uint64_t)));
    if (set.slots == nullptr) {
        set.capacity = 0;
        return false;
    }
    // Where getrandom has nothing to give, the table's own address, which
    // address-space randomisation makes as hard to guess.
    if (getrandom(&set.seed, sizeof(set.seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(set.seed)))
        set.seed = hash_finish(reinterpret_cast<uintptr_t>(set.slots));
    return true;
}

void path_set_free(path_set &set) {
    std::free(set.slots);
    set = path_set{nullptr, 0, 0, 0};
}

int path_set_add_names(path_set &set, const entry_name *names, size_t count, bool directory) {
    uint64_t keys[2 * PATH_SET_MOST_NAMES];
    size_t distinct = 0;
    for (size_t n = 0; n < count && n < PATH_SET_MOST_NAMES; ++n) {
        uint64_t hashes[2];
        const size_t reached = entry_path_hashes(names[n].bytes, names[n].length, names[n].encoding, hashes);
        for (size_t h = 0; h < reached; ++h) {
            size_t k = 0;
            while (k < distinct && keys[k] != hashes[h]) ++k;
            if (k == distinct) keys[distinct++] = hashes[h];
        }
    }
    for (size_t k = 0; k < distinct; ++k) {
        const int result = add_key(set, keys[k], directory);
        if (result != PATH_NEW) return result;
    }
    return PATH_NEW;
}

int path_set_add(path_set &set, const unsigned char *name, size_t length, name_encoding encoding, bool directory) {
    const entry_name one{name, length, encoding};
    return path_set_add_names(set, &one, 1, directory);
}
