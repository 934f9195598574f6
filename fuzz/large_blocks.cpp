/*
 * Routes allocation calls by size between a fixed table of mapped blocks and the ordinary
 * allocator. A pointer's origin is decided by looking its address up in that table, not by its
 * size, so free and realloc handle both kinds, even a large block that found no free slot. Mapping
 * fills a slot and raises the live count; unmapping does the reverse.
 */
#include "large_blocks.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t ALIGNMENT = 16;
// With more large blocks live than this, further ones come from the
// sanitizer's allocator.
constexpr size_t SLOTS = 64;

struct large_block {
    unsigned char *mapping;  // nullptr: the slot is free
    size_t mapping_size;
    unsigned char *data;
    size_t size;
};

large_block blocks[SLOTS];
size_t live = 0;

large_block *find(const void *data) {
    // With no block live, freeing small blocks skips the scan of the table.
    if (data == nullptr || live == 0) return nullptr;
    for (large_block &b : blocks)
        if (b.mapping != nullptr && b.data == data) return &b;
    return nullptr;
}

large_block *free_slot() {
    for (large_block &b : blocks)
        if (b.mapping == nullptr) return &b;
    return nullptr;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A zero-filled block of `size` bytes (LARGE_BLOCK_MIN..LARGE_BLOCK_MAX) on
// pages of its own; nullptr with errno ENOMEM when it cannot be had.
void *map_block(size_t size) {
    if (size > LARGE_BLOCK_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    large_block *slot = free_slot();
    if (slot == nullptr) return std::calloc(1, size);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // For 1048581 bytes and 4096-byte pages, used is 1048592, data_pages 1052672 (257 pages) and
    // mapping_size 1060864. The block starts 4080 bytes into the first data page, so its rounded
    // end meets the second guard.
    const size_t used = round_up(size, ALIGNMENT);
    const size_t data_pages = round_up(used, page);
    const size_t mapping_size = data_pages + 2 * page;
    void *mapping = mmap(nullptr, mapping_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        errno = ENOMEM;
        return nullptr;
    }
    unsigned char *first = static_cast<unsigned char *>(mapping) + page;
    if (mprotect(first, data_pages, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, mapping_size);
        errno = ENOMEM;
        return nullptr;
    }
    *slot = {static_cast<unsigned char *>(mapping), mapping_size, first + data_pages - used, size};
    ++live;
    return slot->data;
}

// The slot must be in use; clearing it nulls mapping, which is what free_slot looks for.
void unmap_block(large_block *b) {
    if (munmap(b->mapping, b->mapping_size) != 0) std::abort();
    *b = {};
    --live;
}

}  // namespace

size_t large_blocks_live() { return live; }

extern "C" void *large_block_malloc(size_t size) {
    return size >= LARGE_BLOCK_MIN ? map_block(size) : std::malloc(size);
}

extern "C" void *large_block_calloc(size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return total >= LARGE_BLOCK_MIN ? map_block(total) : std::calloc(count, size);
}

extern "C" void large_block_free(void *block) {
    if (large_block *b = find(block)) {
        unmap_block(b);
        return;
    }
    std::free(block);
}

extern "C" void *large_block_realloc(void *block, size_t size) {
    large_block *b = find(block);
    if (b == nullptr && size < LARGE_BLOCK_MIN) return std::realloc(block, size);
    if (block == nullptr) return large_block_malloc(size);
    if (size == 0) {
        large_block_free(block);
        return nullptr;
    }
    // For an ordinary block only the usable size is known; it can exceed the size asked for.
    const size_t old_size = b != nullptr ? b->size : malloc_usable_size(block);
    // The old block is released only after the copy, so a failed allocation leaves it valid for
    // the caller.
    void *moved = large_block_malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < size ? old_size : size);
    large_block_free(block);
    return moved;
}
