// The hash of one path (layout/entry_path.h), for entry_path.cpp and the
// normalizer (entry_path_normal.cpp). A path goes into its hash as the
// UTF-8 bytes of its segments' characters (an invalid byte b of a name as
// 0xff b, which no UTF-8 text holds), each segment followed by a '/', from
// the first segment to the last, eight bytes a step; each step is a
// bijection of the state for a given word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint64_t PATH_HASH_SEED = 0x6a09e667f3bcc909ULL;
constexpr uint64_t PATH_HASH_MULTIPLIER = 0x9e3779b97f4a7c15ULL;

// Invalid UTF-8 bytes stand for themselves, as characters no valid text holds.
constexpr uint32_t PATH_INVALID_BYTE = 0x110000;

struct path_hash {
    uint64_t h = PATH_HASH_SEED;
    uint64_t word = 0;    // the bytes since the last step, the first lowest
    unsigned filled = 0;  // how many
};

inline uint64_t path_hash_step(uint64_t h, uint64_t word) {
    h = (h ^ word) * PATH_HASH_MULTIPLIER;
    return h ^ (h >> 29);
}

inline void path_hash_byte(path_hash &p, unsigned char b) {
    p.word |= static_cast<uint64_t>(b) << (8 * p.filled);
    if (++p.filled == 8) {
        p.h = path_hash_step(p.h, p.word);
        p.word = 0;
        p.filled = 0;
    }
}

// ASCII bytes, eight at a time once the hash stands at a step.
inline void path_hash_ascii(path_hash &p, const unsigned char *bytes, size_t length) {
    size_t i = 0;
    while (i < length && p.filled != 0) path_hash_byte(p, bytes[i++]);
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        p.h = path_hash_step(p.h, word);
    }
    while (i < length) path_hash_byte(p, bytes[i++]);
}

// A character as its UTF-8 bytes; an invalid byte as 0xff and itself.
inline void path_hash_character(path_hash &p, uint32_t c) {
    if (c < 0x80U) {
        path_hash_byte(p, static_cast<unsigned char>(c));
    } else if (c >= PATH_INVALID_BYTE) {
        path_hash_byte(p, 0xffU);
        path_hash_byte(p, static_cast<unsigned char>(c - PATH_INVALID_BYTE));
    } else if (c < 0x800U) {
        path_hash_byte(p, static_cast<unsigned char>(0xc0U | (c >> 6)));
        path_hash_byte(p, static_cast<unsigned char>(0x80U | (c & 0x3fU)));
    } else if (c < 0x10000U) {
        path_hash_byte(p, static_cast<unsigned char>(0xe0U | (c >> 12)));
        path_hash_byte(p, static_cast<unsigned char>(0x80U | ((c >> 6) & 0x3fU)));
        path_hash_byte(p, static_cast<unsigned char>(0x80U | (c & 0x3fU)));
    } else {
        path_hash_byte(p, static_cast<unsigned char>(0xf0U | (c >> 18)));
        path_hash_byte(p, static_cast<unsigned char>(0x80U | ((c >> 12) & 0x3fU)));
        path_hash_byte(p, static_cast<unsigned char>(0x80U | ((c >> 6) & 0x3fU)));
        path_hash_byte(p, static_cast<unsigned char>(0x80U | (c & 0x3fU)));
    }
}

inline uint64_t path_hash_finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// The key the set keeps for the path: its hash with the lowest bit clear
// (path_set.cpp sets it for a directory), never 0.
inline uint64_t path_hash_key(const path_hash &p) {
    const uint64_t key =
        path_hash_finish(path_hash_step(p.h, p.word | static_cast<uint64_t>(p.filled) << 56)) & ~uint64_t{1};
    return key != 0 ? key : 2;
}
