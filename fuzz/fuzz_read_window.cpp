// libFuzzer target: the read window (src/sandbox/read_window.h) under any
// sequence of reads, skips and seeks, with any offsets (negative, huge,
// overflowing), against a trivial reference over the same bytes: a file
// position and the file's bytes. Every answer must be the reference's; the
// bytes of a read must be the file's at the position, and lie in the
// window's buffer (AddressSanitizer sees any byte read outside it).
//
// The input: one byte choosing the file's size from FILE_SIZES, then
// operations, each an operation byte and its argument (see next_operation).
#include "sandbox/read_window.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr int64_t INT64_MAXIMUM = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_MINIMUM = std::numeric_limits<int64_t>::min();
constexpr int64_t BLOCK = READ_BLOCK_SIZE;
constexpr int64_t LARGEST = static_cast<int64_t>(MAX_READ_BLOCK_SIZE);

// Onward reads from the start of a file: BLOCK, 2 BLOCK, 4, 8 and 16 BLOCK,
// then LARGEST each.
constexpr int64_t GROWN = 31 * BLOCK;

// Sizes on both sides of the block sizes the window reads in, and of where
// onward reads reach the largest block. Larger files would add nothing but
// longer copies.
constexpr int64_t FILE_SIZES[] = {
    0, 1, 2, 100, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK, 3 * BLOCK + 1, 7 * BLOCK - 1,
    LARGEST - 1, LARGEST, LARGEST + 1, GROWN, GROWN + LARGEST + 1, 2 * LARGEST + BLOCK + 3};
constexpr size_t FILE_SIZE_COUNT = sizeof FILE_SIZES / sizeof FILE_SIZES[0];
static_assert(FILE_SIZE_COUNT == 16, "a size is chosen by four bits");

// One memory file per size, made on first use and kept for the run.
struct reference_file {
    bool made;
    int fd;
    std::vector<unsigned char> bytes;
};
reference_file files[FILE_SIZE_COUNT];
// The window's buffer, for the whole run: allocating 256 KiB for each input
// (a fresh mapping under AddressSanitizer) would cost more than the input.
// A global, so that AddressSanitizer guards both its ends.
char buffer[MAX_READ_BLOCK_SIZE];

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

unsigned char byte_at(int64_t offset) {
    const uint64_t x = static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ULL;
    return static_cast<unsigned char>(x >> 56);
}

const reference_file &file_of_size(size_t index) {
    reference_file &file = files[index];
    if (file.made) return file;
    const size_t size = static_cast<size_t>(FILE_SIZES[index]);
    file.bytes.resize(size);
    for (size_t i = 0; i < size; ++i) file.bytes[i] = byte_at(static_cast<int64_t>(i));
    file.fd = memfd_create("fuzz-read-window", MFD_CLOEXEC);
    expect(file.fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file.fd, file.bytes.data() + done, size - done, static_cast<off_t>(done));
        expect(n > 0);
        done += static_cast<size_t>(n);
    }
    file.made = true;
    return file;
}

// Reads input bytes; past the end, zeros.
struct input_cursor {
    const uint8_t *data;
    size_t size;
    size_t at;
};

uint64_t take(input_cursor &in, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t byte = in.at < in.size ? in.data[in.at] : 0;
        ++in.at;
        value |= byte << (8 * i);
    }
    return value;
}

enum operation_kind { OP_READ, OP_SKIP, OP_SEEK };

struct operation {
    operation_kind kind;
    int64_t argument;
    int whence;
};

// a + b, wrapping around as two's complement does: arguments may overflow.
int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The argument of a skip or seek: mostly near the places that matter (the
// position, the buffer's end, the file's end, block multiples, the int64_t
// ends), sometimes any 64 bits.
int64_t next_argument(input_cursor &in, unsigned how, const read_window &window) {
    const int64_t small = static_cast<int16_t>(take(in, 2));
    const int64_t buffer_end = wrapping_add(window.buffer_offset, static_cast<int64_t>(window.buffer_length));
    switch (how) {
    case 0:
        return static_cast<int64_t>(take(in, 8));
    case 1:
        return small;
    case 2:
        return wrapping_add(window.file_size, small);
    case 3:
        return wrapping_add(buffer_end, small);
    case 4:
        return small * BLOCK + static_cast<int8_t>(take(in, 1));
    case 5:
        return wrapping_add(INT64_MAXIMUM, small);
    case 6:
        return wrapping_add(INT64_MINIMUM, small);
    default:
        return wrapping_add(window.position, small);
    }
}

// The low two bits of the operation byte: a read (0), a skip (1) or a seek
// (2, 3). Reads are the one operation that costs a system call and a copy
// of up to MAX_READ_BLOCK_SIZE bytes; a quarter of the operations is
// enough of them to grow the window and read from it, and leaves the
// fuzzer's time to the offset arithmetic of skips and seeks.
operation next_operation(input_cursor &in, const read_window &window) {
    const unsigned op = static_cast<unsigned>(take(in, 1));
    const unsigned how = (op >> 2) & 7;
    switch (op & 3) {
    case 0:
        return operation{OP_READ, 0, 0};
    case 1:
        return operation{OP_SKIP, next_argument(in, how, window), 0};
    default: {
        // SEEK_SET, SEEK_CUR, SEEK_END, and two that are neither.
        constexpr int WHENCES[] = {SEEK_SET, SEEK_CUR, SEEK_END, SEEK_DATA, -1};
        const int whence = WHENCES[(op >> 5) % 5];
        return operation{OP_SEEK, next_argument(in, how, window), whence};
    }
    }
}

// Whether the n bytes at `got` are those at `want`. Every byte of the file
// tells its offset, so a read from a wrong offset shows in any of them: the
// first and last SAMPLE bytes and one in every SAMPLE_STRIDE are compared,
// which keeps long reads cheap. (That the whole range lies in the window's
// buffer is checked apart.)
constexpr size_t SAMPLE = 16;
constexpr size_t SAMPLE_STRIDE = 4096;

bool same_bytes(const unsigned char *got, const unsigned char *want, size_t n) {
    if (n <= 2 * SAMPLE) return std::memcmp(got, want, n) == 0;
    if (std::memcmp(got, want, SAMPLE) != 0 || std::memcmp(got + n - SAMPLE, want + n - SAMPLE, SAMPLE) != 0)
        return false;
    for (size_t i = SAMPLE; i < n; i += SAMPLE_STRIDE)
        if (got[i] != want[i]) return false;
    return true;
}

void check_read(read_window &window, const reference_file &file, int64_t &position) {
    const int64_t size = static_cast<int64_t>(file.bytes.size());
    const void *data = nullptr;
    errno = 0;
    const ssize_t n = read_window_read(window, &data);
    if (position >= size) {
        // Nothing to read; the kernel refuses a read whose end would pass
        // the largest offset.
        expect(n == 0 || (n == -1 && errno == EINVAL && position > INT64_MAXIMUM - LARGEST));
        expect(window.position == position);
        return;
    }
    expect(n > 0 && n <= LARGEST && n <= size - position);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    expect(bytes >= reinterpret_cast<unsigned char *>(window.buffer) &&
           bytes + n <= reinterpret_cast<unsigned char *>(window.buffer) + MAX_READ_BLOCK_SIZE);
    expect(same_bytes(bytes, file.bytes.data() + static_cast<size_t>(position), static_cast<size_t>(n)));
    position += n;
}

void check_skip(read_window &window, const reference_file &file, int64_t &position, int64_t request) {
    const int64_t size = static_cast<int64_t>(file.bytes.size());
    const int64_t expected = request > 0 && position <= size && request <= size - position ? request : 0;
    expect(read_window_skip(window, request) == expected);
    position += expected;
}

void check_seek(read_window &window, const reference_file &file, int64_t &position, int64_t offset, int whence) {
    const int64_t size = static_cast<int64_t>(file.bytes.size());
    int64_t expected = -1;
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position : size;
    const bool valid = whence == SEEK_SET || whence == SEEK_CUR || whence == SEEK_END;
    int64_t target = 0;
    if (valid && !__builtin_add_overflow(base, offset, &target) && target >= 0) expected = target;
    expect(read_window_seek(window, offset, whence) == expected);
    if (expected >= 0) position = expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    input_cursor in{data, size, 0};
    const reference_file &file = file_of_size(take(in, 1) % FILE_SIZE_COUNT);
    read_window window = read_window_over(file.fd, static_cast<int64_t>(file.bytes.size()), buffer);
    int64_t position = 0;
    while (in.at < in.size) {
        const operation op = next_operation(in, window);
        if (op.kind == OP_READ) check_read(window, file, position);
        if (op.kind == OP_SKIP) check_skip(window, file, position, op.argument);
        if (op.kind == OP_SEEK) check_seek(window, file, position, op.argument, op.whence);
        expect(window.position == position);
    }
    return 0;
}
