/*
 * Turns pathname bytes into base64 keys and back, in groups of three bytes and four characters.
 * Both directions rest on ALPHABET: the encoder indexes it, and the decoder uses a table built
 * from it at compile time, so the two cannot drift apart.
 */
#include "cli/entry_key.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr int8_t NOT_IN_ALPHABET = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto &value : table) value = NOT_IN_ALPHABET;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    // Padding decodes as zero bits, so the decoding loop needs no case for it; decode_entry_key
    // takes it off the length instead.
    table[static_cast<unsigned char>(PAD)] = 0;
    return table;
}

constexpr std::array<int8_t, 256> DECODE_TABLE = make_decode_table();
static_assert(DECODE_TABLE['A'] == 0 && DECODE_TABLE['/'] == 63 && DECODE_TABLE['='] == 0);
static_assert(DECODE_TABLE[' '] == NOT_IN_ALPHABET && DECODE_TABLE[0x80] == NOT_IN_ALPHABET);

}  // namespace

size_t entry_key_length(size_t n) {
    // Dividing before multiplying keeps the limit itself from overflowing. Below it, n + 2 cannot
    // wrap and the key still leaves room for the NUL that encode_entry_key adds.
    if (n > (SIZE_MAX - 1) / 4 * 3 - 2) return SIZE_MAX;
    return 4 * ((n + 2) / 3);
}

void encode_entry_key_into(const char *name, size_t n, char *out) {
    const auto *in = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
        const uint32_t bits = b0 << 16 | b1 << 8 | b2;
        *out++ = ALPHABET[bits >> 18 & 0x3F];
        *out++ = ALPHABET[bits >> 12 & 0x3F];
        *out++ = ALPHABET[bits >> 6 & 0x3F];
        *out++ = ALPHABET[bits & 0x3F];
    }
    // The last group was written in full with zeros for the absent bytes; the characters that hold
    // only such zeros are now replaced. The single byte "A" gives "QQAA", then "QQ==".
    if (n % 3 == 1) {
        out[-2] = PAD;
        out[-1] = PAD;
    } else if (n % 3 == 2) {
        out[-1] = PAD;
    }
}

char *encode_entry_key(const char *name, size_t n) {
    const size_t length = entry_key_length(n);
    if (length == SIZE_MAX) return nullptr;
    char *key = static_cast<char *>(std::malloc(length + 1));
    if (key == nullptr) return nullptr;
    encode_entry_key_into(name, n, key);
    key[length] = '\0';
    return key;
}

decoded_key decode_entry_key(const char *text) {
    const decoded_key invalid{nullptr, 0};
    const size_t t = std::strlen(text);
    if (t == 0 || t % 4 != 0) return invalid;

    // t is at least 4 here, so both reads stay inside the text. For "QQ==" pad is 2 and length is
    // 4 / 4 * 3 - 2 = 1.
    const size_t pad = size_t{text[t - 1] == PAD} + size_t{text[t - 2] == PAD};
    const size_t length = t / 4 * 3 - pad;
    char *bytes = static_cast<char *>(std::malloc(length + 1));
    if (bytes == nullptr) return invalid;

    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t pos = 0;
    for (size_t i = 0; i < t; i += 4) {
        uint32_t bits = 0;
        for (size_t j = 0; j < 4; ++j) {
            const int8_t value = DECODE_TABLE[in[i + j]];
            if (value == NOT_IN_ALPHABET) {
                std::free(bytes);
                return invalid;
            }
            bits = bits << 6 | static_cast<uint32_t>(value);
        }
        // The bound on pos drops the filler bytes of the last group: "QQ==" gives bits 0x410000,
        // of which only 0x41 is stored.
        for (int shift = 16; shift >= 0 && pos < length; shift -= 8)
            bytes[pos++] = static_cast<char>(bits >> shift & 0xFF);
    }
    bytes[length] = '\0';
    return decoded_key{bytes, length};
}

