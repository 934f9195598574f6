// Writing to descriptor 1 directly, without stdio: the entry data of `cat`
// and everything `dump` prints. Nothing here looks at the descriptor (no
// fstat, no ioctl), so it works the same under the system-call filter.
#pragma once

#include <cstddef>

// Writes "stdout write failed\n" to standard error, for a command that could
// not write its output, and returns `status`.
int report_write_failure(int status);

// Writes all n bytes to descriptor 1. Returns 0, or -1 on a failure or on a
// write that makes no progress.
int write_all(const char *data, size_t n);

// Bytes gathered for descriptor 1: many small pieces leave in one write,
// and a piece too large to gather leaves together with what was gathered,
// in place, in one writev. `data` holds `capacity` bytes, the caller's.
struct output_buffer {
    char *data;
    size_t capacity;
    size_t used;
};

// Adds n bytes at `piece`. Returns 0, or -1 when writing failed; what was
// gathered is then lost. `piece` is not needed after the call.
int output_put(output_buffer &out, const char *piece, size_t n);

// Writes what was gathered. Returns 0, or -1 when writing failed.
int output_flush(output_buffer &out);
