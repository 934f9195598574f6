// The set of the paths an archive's entries reach (layout/entry_path.h):
// each entry's keys in the order the entries come, sorted once every entry
// is in to find two of one path.
#include "layout/entry_path.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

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

}  // namespace

bool path_set_init(path_set &set, size_t expected) {
    if (expected > MOST_FIRST_KEYS) expected = MOST_FIRST_KEYS;
    set = path_set{};
    set.capacity = expected + 16;
    set.keys = static_cast<uint64_t *>(std::malloc(set.capacity * sizeof(uint64_t)));
    if (set.keys == nullptr) {
        set.capacity = 0;
        return false;
    }
    return true;
}

void path_set_free(path_set &set) {
    std::free(set.keys);
    set = path_set{};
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
