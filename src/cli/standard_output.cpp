/*
 * Sends bytes to descriptor 1 with `write` and `writev`, resuming after interrupted or partial
 * writes. `output_put` copies pieces while they fit and otherwise sends the gathered bytes and the
 * new piece together, so order is kept. The caller must end with `output_flush`, or the last
 * gathered bytes stay unwritten.
 */
#include "cli/standard_output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int MAX_PIECES = 2;

// Writes the `count` pieces whole, in order: write for one, writev for
// more. Returns 0, or -1 on a failure or on a write that makes no progress.
int write_pieces(iovec *pieces, int count) {
    while (count > 0 && pieces[0].iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
        const ssize_t written = count == 1 ? write(STDOUT_FILENO, pieces[0].iov_base, pieces[0].iov_len)
                                           : writev(STDOUT_FILENO, pieces, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        size_t left = static_cast<size_t>(written);
        // Drops the pieces that went out whole and trims the next. With pieces of 100 and 50 bytes
        // and 120 written, the first goes and the second keeps its last 30.
        while (count > 0 && left >= pieces[0].iov_len) {
            left -= pieces[0].iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces[0].iov_base = static_cast<char *>(pieces[0].iov_base) + left;
            pieces[0].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

int write_all(const char *data, size_t n) {
    iovec piece{const_cast<char *>(data), n};
    return write_pieces(&piece, 1);
}

int output_put(output_buffer &out, const char *piece, size_t n) {
    // Subtracting keeps a huge `n` from overflowing the sum; it relies on `used` not exceeding
    // `capacity`.
    if (n <= out.capacity - out.used) {
        std::memcpy(out.data + out.used, piece, n);
        out.used += n;
        return 0;
    }
    iovec pieces[MAX_PIECES] = {{out.data, out.used}, {const_cast<char *>(piece), n}};
    out.used = 0;
    return write_pieces(pieces, MAX_PIECES);
}

int output_flush(output_buffer &out) {
    iovec piece{out.data, out.used};
    out.used = 0;
    return write_pieces(&piece, 1);
}

int report_write_failure(int status) {
    std::fputs("stdout write failed\n", stderr);
    return status;
}
