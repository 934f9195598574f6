// libFuzzer target: encode_entry_key over arbitrary bytes (NULs included),
// then decode_entry_key: the key is canonical base64 of the right length,
// and decoding it gives back exactly the bytes. No bytes give the empty
// key, which the decoder refuses.
#include "cli/entry_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *name = reinterpret_cast<const char *>(data);
    char *key = encode_entry_key(name, size);
    expect(key != nullptr);
    const size_t t = std::strlen(key);
    expect(t == (size + 2) / 3 * 4);
    const size_t pad = (3 - size % 3) % 3;
    for (size_t i = 0; i < t; ++i) expect(i + pad >= t ? key[i] == '=' : in_alphabet(key[i]));

    const decoded_key back = decode_entry_key(key);
    if (size == 0) {
        expect(back.bytes == nullptr);
    } else {
        expect(back.bytes != nullptr && back.length == size);
        expect(std::memcmp(back.bytes, data, size) == 0);
        expect(back.bytes[size] == '\0');
    }
    std::free(back.bytes);
    std::free(key);
    return 0;
}
