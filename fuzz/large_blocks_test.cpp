// Checks the fuzz build's large-block allocator (large_blocks.h): run by
// fuzz/run.sh before any target, since a fault it misses is a fault the
// fuzzer misses. Prints each failed check and exits 1.
#include "large_blocks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void check(bool condition, const char *what) {
    if (condition) return;
    std::printf("large_blocks_test: %s\n", what);
    ++failures;
}

// True when `touch` ends a child process with SIGSEGV.
template <typename Touch>
bool faults(Touch touch) {
    // The access runs in a child, so the fault it should cause does not end the test itself.
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // A handler set in the parent, such as a sanitizer's, is inherited across fork and could
        // end the child by an exit instead of the signal.
        std::signal(SIGSEGV, SIG_DFL);
        touch();
        // Reached when nothing faulted; _exit leaves stdio buffers copied from the parent
        // unflushed.
        _exit(0);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

}  // namespace

int main() {
    const size_t size = LARGE_BLOCK_MIN + 5;
    auto *block = static_cast<volatile unsigned char *>(large_block_malloc(size));
    check(block != nullptr && reinterpret_cast<uintptr_t>(block) % 16 == 0, "a large block is 16-byte aligned");
    check(large_blocks_live() == 1, "a large block is counted while live");
    for (size_t i = 0; i < size; ++i) block[i] = 7;
    // size is 1048581, so size + 11 is 1048592: the rounded end, and thus the first byte of the
    // second guard page.
    check(faults([=] { block[size + 11] = 1; }), "a write just past the 16-byte-rounded end faults");
    // With 4096-byte pages the block starts 4080 bytes into its first data page, so 4096 bytes
    // back lands in the first guard, 16 bytes before its end.
    check(faults([block] { block[-4096] = 1; }), "a write a page before the start faults");

    auto *grown = static_cast<unsigned char *>(large_block_realloc(const_cast<unsigned char *>(block), 3 * size));
    check(grown != nullptr && grown[0] == 7 && grown[size - 1] == 7, "realloc keeps the bytes");
    check(large_blocks_live() == 1, "realloc frees the block it moves from");
    auto *shrunk = static_cast<unsigned char *>(large_block_realloc(grown, 100));
    // Only the first 100 bytes are copied, and the new block comes from the ordinary allocator, so
    // the live count drops to 0.
    check(shrunk != nullptr && shrunk[99] == 7 && large_blocks_live() == 0, "realloc below the threshold leaves the large blocks");
    large_block_free(shrunk);

    auto *small = static_cast<unsigned char *>(large_block_malloc(64));
    std::memset(small, 9, 64);
    auto *promoted = static_cast<unsigned char *>(large_block_realloc(small, 2 * LARGE_BLOCK_MIN));
    check(promoted != nullptr && promoted[63] == 9 && large_blocks_live() == 1, "realloc of a small block above the threshold");

    auto *zeroed = static_cast<unsigned char *>(large_block_calloc(LARGE_BLOCK_MIN, 2));
    check(zeroed != nullptr && zeroed[0] == 0 && zeroed[2 * LARGE_BLOCK_MIN - 1] == 0, "calloc is zero-filled");
    // The product does not fit in size_t, so this fails before any allocation is tried.
    check(large_block_calloc(SIZE_MAX / 2, 4) == nullptr, "calloc refuses an overflowing size");
    check(large_block_malloc(LARGE_BLOCK_MAX + 1) == nullptr, "malloc above the limit fails");

    large_block_free(zeroed);
    // Keeps the address for the last check, which writes to it after the unmapping.
    volatile unsigned char *freed = promoted;
    large_block_free(promoted);
    check(large_blocks_live() == 0, "every block is back");
    check(faults([freed] { freed[0] = 1; }), "a use after free faults");
    return failures == 0 ? 0 : 1;
}
