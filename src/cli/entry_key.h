// Entry keys: the base64 text (RFC 4648, standard alphabet, "=" padding) of
// an entry's pathname bytes, so that names holding any bytes survive a trip
// through a listing line and back on a command line.
#pragma once

#include <cstddef>


// A decoded key: `bytes` holds `length` bytes followed by a NUL, and belongs
// to the caller (free with std::free). An invalid key has `bytes` == nullptr.
struct decoded_key {
    char *bytes;
    size_t length;
};

// The length of the key of an n-byte name (4 characters per started group
// of 3 bytes), or SIZE_MAX when it cannot be represented.
size_t entry_key_length(size_t n);

// Writes the entry_key_length(n) characters of the key of the n bytes at
// `name` to `out`, without a terminating NUL.
void encode_entry_key_into(const char *name, size_t n, char *out);

// Returns a newly allocated, NUL-terminated key for the n bytes at `name`,
// or nullptr when memory cannot be had.
char *encode_entry_key(const char *name, size_t n);

// Decodes `text` leniently: "=" counts as zero wherever it stands and bits
// beyond the decoded length are ignored; the length must be a non-zero
// multiple of four and every byte must be in the alphabet or "=".
// Returns {nullptr, 0} for a malformed key or when memory cannot be had.
decoded_key decode_entry_key(const char *text);

