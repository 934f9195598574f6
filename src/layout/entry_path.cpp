// The paths a name reaches (layout/entry_path.h): its segments as the
// extractors keep, drop or climb out of them, each path into its hash.
#include "layout/entry_path.h"

#include "layout/entry_name_chars.h"
#include "layout/entry_path_hash.h"
#include "layout/entry_path_normal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Puts one segment's characters, in canonical decomposition, and a '/'
// after them into the path's hash: an ASCII segment's bytes, or what a copy
// of `r` reads.
void put_segment(path_hash &p, const unsigned char *segment, size_t length, const name_reader *r) {
    if (r == nullptr)
        path_hash_ascii(p, segment, length);
    else
        path_hash_normalized(p, *r);
    path_hash_byte(p, '/');
}

bool only_dots(const unsigned char *segment, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (segment[i] != '.') return false;
    return true;
}

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
    const unsigned char *bytes = nullptr;  // after any drive letters
    size_t length = 0;
    name_reader reader;                    // where its characters start, for a name that is not ASCII
    bool ascii = true;
};

// The segments `climbed` keeps: a stack, on the stack while it is short.
struct segment_stack {
    kept_segment first[16];
    kept_segment *items = nullptr;  // `first`, or from the allocator
    size_t count = 0;
    size_t capacity = 0;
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

}  // namespace

size_t entry_path_hashes(const unsigned char *name, size_t length, name_encoding encoding, uint64_t hashes[2]) {
    // Most names: the bytes as they stand, in one pass.
    size_t path_length = 0;
    if (plain_name(name, length, &path_length)) {
        path_hash p{};
        path_hash_ascii(p, name, path_length);
        path_hash_byte(p, '/');
        hashes[0] = path_hash_key(p);
        return 1;
    }
    uint64_t high = 0;
    for (size_t i = 0; i < length; ++i) high |= name[i];
    const bool ascii = (high & 0x80U) == 0;
    // The segments from the first to the last: `dropped` leaves out every
    // `..`, `climbed` also the kept segment before each (a stack).
    path_hash dropped{}, climbed{};
    segment_stack stack;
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
        name_reader reader;
        reader.bytes = segment;
        reader.length = segment_length;
        reader.encoding = encoding;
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
                name_reader probe = reader;
                uint32_t first = 0, second = 0;
                if (!name_reader_next(probe, first) || !name_reader_next(probe, second) || first >= 0x80U ||
                    !is_letter(static_cast<unsigned char>(first)) || second != ':')
                    break;
                reader = probe;
            }
            name_reader probe = reader;
            uint32_t c = 0;
            while (name_reader_next(probe, c)) {
                ++characters;
                dots &= c == '.';
            }
        }
        if (characters == 2 && dots) {
            any_climb = true;
            if (stack.count > 0) --stack.count;
        } else if (characters != 0 && !(characters == 1 && dots)) {
            kept_segment k;
            k.bytes = segment;
            k.length = segment_length;
            k.reader = reader;
            k.ascii = ascii;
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
    if (kept > 0) hashes[count++] = path_hash_key(dropped);
    if (any_climb && climbed_kept > 0 && path_hash_key(climbed) != hashes[0]) hashes[count++] = path_hash_key(climbed);
    return count;
}

