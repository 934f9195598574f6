#include "layout/entry_path.h"

#include "layout/entry_path_tables.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t HASH_SEED = 0x6a09e667f3bcc909ULL;
constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ULL;

// A path goes into its hash as the UTF-8 bytes of its segments' characters
// (an invalid byte b of a name as 0xff b, which no UTF-8 text holds), each
// segment followed by a '/', from the first segment to the last, eight
// bytes a step; each step is a bijection of the state for a given word.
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

// Puts one segment's characters, in canonical decomposition, and a '/'
// after them into the path's hash: an ASCII segment's bytes, or what a copy
// of `r` reads.
void put_segment(path_hash &p, const unsigned char *segment, size_t length, const char_reader *r) {
    if (r == nullptr) {
        put_ascii(p, segment, length);
    } else {
        char_reader reader = *r;
        normalizer n{p, {}, {}, 0};
        uint32_t c = 0;
        while (next_char(reader, c)) put(n, c);
        flush_marks(n);
    }
    put_byte(p, '/');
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

// Sorts `keys` through `scratch` (as many): by the top byte into 256
// buckets, each bucket by the next byte into 256 more, each of those (the
// keys are hashes: a key or two) by itself. std::sort for what is left, so
// that keys made to crowd one bucket cost n log n.
void sort_keys(uint64_t *keys, uint64_t *scratch, size_t count) {
    size_t starts[257];
    const auto by_byte = [&starts](const uint64_t *from, uint64_t *to, size_t n, unsigned shift) {
        std::memset(starts, 0, sizeof starts);
        for (size_t i = 0; i < n; ++i) ++starts[((from[i] >> shift) & 0xffU) + 1];
        for (size_t b = 0; b < 256; ++b) starts[b + 1] += starts[b];
        size_t next[256];
        std::memcpy(next, starts, sizeof next);
        for (size_t i = 0; i < n; ++i) to[next[(from[i] >> shift) & 0xffU]++] = from[i];
    };
    by_byte(keys, scratch, count, 56);
    size_t top[257];
    std::memcpy(top, starts, sizeof top);
    for (size_t b = 0; b < 256; ++b) {
        const size_t begin = top[b], n = top[b + 1] - top[b];
        if (n <= 64) {
            std::sort(scratch + begin, scratch + begin + n);
            std::memcpy(keys + begin, scratch + begin, n * sizeof(uint64_t));
            continue;
        }
        by_byte(scratch + begin, keys + begin, n, 48);
        for (size_t c = 0; c < 256; ++c) std::sort(keys + begin + starts[c], keys + begin + starts[c + 1]);
    }
}

// A name of ASCII whose every segment is plain (not empty but for a
// trailing '/', not starting with a dot, no backslash, no drive letter):
// its path is its bytes, a trailing '/' left out; sets *path_length.
bool plain_name(const unsigned char *name, size_t length, size_t *path_length) {
    if (length == 0) return false;
    bool segment_start = true;
    for (size_t at = 0; at < length; ++at) {
        const unsigned char c = name[at];
        if (c >= 0x80U || c == '\\' || c == ':') return false;
        if (segment_start && (c == '.' || c == '/')) return false;
        segment_start = c == '/';
    }
    *path_length = name[length - 1] == '/' ? length - 1 : length;
    return true;
}

// A segment that stays in a path, as it goes into the hash.
struct kept_segment {
    const unsigned char *bytes;  // after any drive letters
    size_t length;
    char_reader reader;          // where its characters start, for a name that is not ASCII
    bool ascii;
};

// The segments `climbed` keeps: a stack, on the stack while it is short.
struct segment_stack {
    kept_segment first[16];
    kept_segment *items;  // `first`, or from the allocator
    size_t count;
    size_t capacity;
};

bool push(segment_stack &s, const kept_segment &k) {
    if (s.count == s.capacity) {
        const size_t capacity = 2 * s.capacity;
        kept_segment *items = static_cast<kept_segment *>(std::malloc(capacity * sizeof(kept_segment)));
        if (items == nullptr) return false;
        std::memcpy(items, s.items, s.count * sizeof(kept_segment));
        if (s.items != s.first) std::free(s.items);
        s.items = items;
        s.capacity = capacity;
    }
    s.items[s.count++] = k;
    return true;
}

uint64_t key_of(const path_hash &p) {
    const uint64_t key = hash_finish(hash_step(p.h, p.word | static_cast<uint64_t>(p.filled) << 56)) & ~uint64_t{1};
    return key != 0 ? key : 2;
}

}  // namespace

size_t entry_path_hashes(const unsigned char *name, size_t length, name_encoding encoding, uint64_t hashes[2]) {
    // Most names: the bytes as they stand, in one pass.
    size_t path_length = 0;
    if (plain_name(name, length, &path_length)) {
        path_hash p{HASH_SEED, 0, 0};
        put_ascii(p, name, path_length);
        put_byte(p, '/');
        hashes[0] = key_of(p);
        return 1;
    }
    uint64_t high = 0;
    for (size_t i = 0; i < length; ++i) high |= name[i];
    const bool ascii = (high & 0x80U) == 0;
    // The segments from the first to the last: `dropped` leaves out every
    // `..`, `climbed` also the kept segment before each (a stack).
    path_hash dropped{HASH_SEED, 0, 0}, climbed{HASH_SEED, 0, 0};
    segment_stack stack{};
    stack.items = stack.first;
    stack.capacity = sizeof stack.first / sizeof stack.first[0];
    size_t kept = 0;
    bool any_climb = false, no_memory = false;
    size_t start = 0;
    for (;;) {
        // unar takes a backslash for a separator too.
        size_t end = start;
        while (end < length && name[end] != '/' && name[end] != '\\') ++end;
        const bool last = end == length;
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
            if (stack.count > 0) --stack.count;
        } else if (characters != 0 && !(characters == 1 && dots)) {
            const kept_segment k{segment, segment_length, reader, ascii};
            put_segment(dropped, k.bytes, k.length, ascii ? nullptr : &k.reader);
            ++kept;
            // Java's jar climbs out of a segment for three dots or more
            // before a separator as it does for two.
            if (dots && !last) {
                any_climb = true;
                if (stack.count > 0) --stack.count;
            } else if (!no_memory) {
                no_memory = !push(stack, k);
            }
        }
        if (last) break;
        start = end + 1;
    }
    for (size_t i = 0; i < stack.count; ++i)
        put_segment(climbed, stack.items[i].bytes, stack.items[i].length,
                    stack.items[i].ascii ? nullptr : &stack.items[i].reader);
    const size_t climbed_kept = stack.count;
    if (stack.items != stack.first) std::free(stack.items);
    if (no_memory) return ENTRY_PATH_NO_MEMORY;
    size_t count = 0;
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
    uint64_t *scratch = static_cast<uint64_t *>(std::malloc(set.count * sizeof(uint64_t)));
    if (scratch == nullptr) return PATH_NO_MEMORY;
    sort_keys(set.keys, scratch, set.count);
    std::free(scratch);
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
        if (reached == ENTRY_PATH_NO_MEMORY) return PATH_NO_MEMORY;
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
