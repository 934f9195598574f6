#include "layout/entry_path.h"

#include "layout/entry_path_tables.h"


#include <algorithm>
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

// A segment's characters one at a time, in the name's encoding. For
// unzip_msdos each byte first goes through unzip's table (a 0 there drops
// the byte), and the bytes that come out are read as UTF-8.
struct char_reader {
    const unsigned char *bytes;
    size_t length;
    size_t at;
    name_encoding encoding;
};

// The next byte after unzip's table, or -1 at the end.
int next_byte(char_reader &r) {
    while (r.at < r.length) {
        const unsigned char b = r.bytes[r.at++];
        if (r.encoding != name_encoding::unzip_msdos || b < 0x80U) return b;
        const unsigned char mapped = UNZIP_MSDOS_HIGH[b - 0x80U];
        if (mapped != 0) return mapped;
    }
    return -1;
}

// The next character, false at the end of the segment. A byte that starts
// no well-formed UTF-8 sequence (overlong forms, surrogates and values past
// U+10FFFF included) is a character of its own.
bool next_char(char_reader &r, uint32_t &c) {
    const int b = next_byte(r);
    if (b < 0) return false;
    if (b < 0x80) {
        c = static_cast<uint32_t>(b);
        return true;
    }
    if (r.encoding == name_encoding::cp437) {
        c = CP437_HIGH[b - 0x80];
        return true;
    }
    size_t more = 0;
    uint32_t value = 0, least = 0;
    if (b >= 0xc2 && b <= 0xdf) {
        more = 1;
        value = static_cast<uint32_t>(b) & 0x1fU;
        least = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        more = 2;
        value = static_cast<uint32_t>(b) & 0x0fU;
        least = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        more = 3;
        value = static_cast<uint32_t>(b) & 0x07U;
        least = 0x10000;
    }
    c = INVALID_BYTE + static_cast<uint32_t>(b);
    if (more == 0) return true;
    char_reader ahead = r;
    for (size_t i = 0; i < more; ++i) {
        const int k = next_byte(ahead);
        if (k < 0 || (k & 0xc0) != 0x80) return true;
        value = (value << 6) | (static_cast<uint32_t>(k) & 0x3fU);
    }
    if (value < least || value > 0x10ffffU || (value >= 0xd800U && value <= 0xdfffU)) return true;
    c = value;
    r = ahead;
    return true;
}

// The hash of one segment's characters, in canonical decomposition: an
// ASCII segment's bytes, or what `r` reads.
uint64_t segment_hash(const unsigned char *segment, size_t length, char_reader *r) {
    path_hash p{HASH_SEED, 0, 0};
    if (r == nullptr) {
        put_ascii(p, segment, length);
    } else {
        normalizer n{p, {}, {}, 0};
        uint32_t c = 0;
        while (next_char(*r, c)) put(n, c);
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

// A key: the path's hash with its lowest bit clear, and that bit set for a
// directory. Sorted, the keys of one path stand together, a file's first.
constexpr uint64_t DIRECTORY_BIT = 1;

// The most keys a set starts with room for, whatever count a directory declares.
constexpr size_t MOST_FIRST_KEYS = size_t{1} << 22;

bool room_for_one_more(path_set &set) {
    if (set.count < set.capacity) return true;
    const size_t capacity = set.capacity < 16 ? 16 : 2 * set.capacity;
    if (capacity > SIZE_MAX / sizeof(uint64_t)) return false;
    uint64_t *keys = static_cast<uint64_t *>(std::realloc(set.keys, capacity * sizeof(uint64_t)));
    if (keys == nullptr) return false;
    set.keys = keys;
    set.capacity = capacity;
    return true;
}

int add_key(path_set &set, uint64_t key, bool directory) {
    if (!room_for_one_more(set)) return PATH_NO_MEMORY;
    set.keys[set.count++] = key | (directory ? DIRECTORY_BIT : 0);
    return PATH_NEW;
}

// Sorts `keys` through `scratch` (as many): a counting pass by the top
// `bits` bits into buckets (the keys are hashes, spread evenly over them),
// then each bucket by itself.
void sort_keys(uint64_t *keys, uint64_t *scratch, size_t count, uint32_t *starts, unsigned bits) {
    const size_t buckets = size_t{1} << bits;
    const unsigned shift = 64 - bits;
    std::memset(starts, 0, (buckets + 1) * sizeof(uint32_t));
    for (size_t i = 0; i < count; ++i) ++starts[(keys[i] >> shift) + 1];
    for (size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    for (size_t i = 0; i < count; ++i) scratch[starts[keys[i] >> shift]++] = keys[i];
    // starts[b] is now where bucket b + 1 begins.
    size_t begin = 0;
    for (size_t b = 0; b < buckets; ++b) {
        // std::sort: keys made to crowd one bucket cost n log n, not n².
        const size_t end = starts[b];
        std::sort(scratch + begin, scratch + end);
        begin = end;
    }
    std::memcpy(keys, scratch, count * sizeof(uint64_t));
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
    // Only a name with two dots side by side can climb (in ASCII; other
    // readings may join dots that bytes between them stand apart): found
    // in the pass below.
    bool may_climb = !ascii;
    // unar takes a backslash for a separator too.
    const bool backslash = length > 0 && std::memchr(name, '\\', length) != nullptr;
    // Most names have a few separators: found in one pass from the start,
    // they are then taken from the last, without a search each.
    constexpr size_t MOST_NOTED = 32;
    size_t noted[MOST_NOTED];
    size_t noted_count = 0;
    bool all_noted = !backslash;
    for (size_t at = 0; all_noted && at < length; ++at) {
        if (name[at] == '.' && at + 1 < length && name[at + 1] == '.') may_climb = true;
        if (name[at] != '/') continue;
        if (noted_count == MOST_NOTED)
            all_noted = false;
        else
            noted[noted_count++] = at;
    }
    if (!all_noted) may_climb = true;
    size_t end = length;  // of the segment next looked at, from the last
    for (;;) {
        const void *slash = nullptr;
        if (all_noted) {
            while (noted_count > 0 && noted[noted_count - 1] >= end) --noted_count;
            slash = noted_count > 0 ? name + noted[noted_count - 1] : nullptr;
        } else if (backslash) {
            size_t at = end;
            while (at > 0 && name[at - 1] != '/' && name[at - 1] != '\\') --at;
            slash = at > 0 ? name + at - 1 : nullptr;
        } else {
            slash = end > 0 ? memrchr(name, '/', end) : nullptr;
        }
        const size_t start =
            slash != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(slash) - name) + 1 : 0;
        const unsigned char *segment = name + start;
        size_t segment_length = end - start;
        // What the segment holds, in characters: whether it is empty, `.`,
        // `..` or dots alone; bsdtar strips drive letters before the first
        // segment it keeps, unar before any.
        char_reader reader{segment, segment_length, 0, encoding};
        size_t characters = 0;
        bool dots = true;
        if (ascii) {
            while (segment_length >= 2 && is_letter(segment[0]) && segment[1] == ':') {
                segment += 2;
                segment_length -= 2;
            }
            characters = segment_length;
            dots = only_dots(segment, segment_length);
        } else {
            for (;;) {
                char_reader probe = reader;
                uint32_t first = 0, second = 0;
                if (!next_char(probe, first) || !next_char(probe, second) || first >= 0x80U ||
                    !is_letter(static_cast<unsigned char>(first)) || second != ':')
                    break;
                reader = probe;
            }
            char_reader probe = reader;
            uint32_t c = 0;
            while (next_char(probe, c)) {
                ++characters;
                dots &= c == '.';
            }
        }
        if (characters == 2 && dots) {
            any_climb = true;
            ++climbs;
        } else if (characters != 0 && !(characters == 1 && dots)) {
            const uint64_t h = segment_hash(segment, segment_length, ascii ? nullptr : &reader);
            dropped = hash_step(dropped, h);
            ++kept;
            // Java's jar climbs out of a segment for three dots or more
            // before a slash as it does for two.
            if (!may_climb) {
                // No `..` anywhere: `climbed` would be `dropped`.
            } else if (dots && end < length) {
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
    if (expected > MOST_FIRST_KEYS) expected = MOST_FIRST_KEYS;
    set = path_set{nullptr, 0, expected + 16};
    set.keys = static_cast<uint64_t *>(std::malloc(set.capacity * sizeof(uint64_t)));
    if (set.keys == nullptr) {
        set.capacity = 0;
        return false;
    }
    return true;
}

void path_set_free(path_set &set) {
    std::free(set.keys);
    set = path_set{nullptr, 0, 0};
}

int path_set_repeated(path_set &set) {
    if (set.count < 2) return PATH_NEW;
    // About one key a bucket, within 16 and 4096 buckets: the keys scatter
    // into no more places at once than the cache holds lines for, and the
    // buckets of a large archive hold a few dozen keys each.
    unsigned bits = 4;
    while (bits < 12 && (size_t{1} << bits) < set.count) ++bits;
    uint64_t *scratch = static_cast<uint64_t *>(std::malloc(set.count * sizeof(uint64_t)));
    uint32_t *starts = static_cast<uint32_t *>(std::malloc(((size_t{1} << bits) + 1) * sizeof(uint32_t)));
    const bool sorted = scratch != nullptr && starts != nullptr && set.count <= UINT32_MAX;
    if (sorted) sort_keys(set.keys, scratch, set.count, starts, bits);
    std::free(scratch);
    std::free(starts);
    if (!sorted) return PATH_NO_MEMORY;
    // One path's keys stand together, a file's before a directory's: two
    // of them are a repeat unless the first is a directory's.
    for (size_t i = 1; i < set.count; ++i)
        if ((set.keys[i] & ~DIRECTORY_BIT) == (set.keys[i - 1] & ~DIRECTORY_BIT) &&
            (set.keys[i - 1] & DIRECTORY_BIT) == 0)
            return PATH_TAKEN;
    return PATH_NEW;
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
