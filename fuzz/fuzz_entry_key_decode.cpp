// libFuzzer target: decode_entry_key over arbitrary text. A key it accepts
// has the length its text implies, and encoding the decoded bytes gives a
// key that decodes to the same bytes (the decoder is lenient, the encoder
// canonical, so the texts themselves may differ).
#include "cli/entry_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A command-line argument: the bytes up to the first NUL.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const decoded_key key = decode_entry_key(text.c_str());
    const size_t t = std::strlen(text.c_str());
    if (key.bytes == nullptr) {
        expect(key.length == 0);
        return 0;
    }
    expect(t > 0 && t % 4 == 0);
    const size_t pad = size_t{text[t - 1] == '='} + size_t{text[t - 2] == '='};
    expect(key.length == t / 4 * 3 - pad);
    expect(key.bytes[key.length] == '\0');

    expect(key.length > 0);  // at most two "=" in four characters

    char *again = encode_entry_key(key.bytes, key.length);
    expect(again != nullptr);
    const decoded_key twice = decode_entry_key(again);
    expect(twice.bytes != nullptr && twice.length == key.length);
    expect(std::memcmp(twice.bytes, key.bytes, key.length) == 0);
    std::free(twice.bytes);
    std::free(again);
    std::free(key.bytes);
    return 0;
}
