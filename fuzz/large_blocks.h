// libarchive's large allocations in the fuzz build. Under AddressSanitizer
// an allocation of megabytes costs far more than its use: the allocator
// writes the shadow of the whole block when it hands it out and again when
// it takes it back (a RAR PPMd model asks for up to 256 MiB per block, and
// most inputs touch a few pages of it). The fuzz build renames libarchive's
// malloc, calloc, realloc and free to the functions below (objcopy
// --redefine-sym, fuzz/CMakeLists.txt): a request of LARGE_BLOCK_MIN bytes
// or more gets pages of its own between two inaccessible guard pages, with
// its end against the second, and is unmapped when freed; anything smaller
// goes to the sanitizer's allocator as before. An overflow past the end
// faults (to within the 15 bytes that keep blocks 16-byte aligned), as does
// a use after free until the address is mapped again. A request above
// LARGE_BLOCK_MAX fails, as the sandbox's address-space limit and the
// sanitizer's max_allocation_size_mb make it fail.
#pragma once

#include <cstddef>

constexpr size_t LARGE_BLOCK_MIN = size_t{1} << 20;
constexpr size_t LARGE_BLOCK_MAX = size_t{512} << 20;

// How many large blocks are handed out and not yet freed.
size_t large_blocks_live();

extern "C" {
void *large_block_malloc(size_t size);
void *large_block_calloc(size_t count, size_t size);
void *large_block_realloc(void *block, size_t size);
void large_block_free(void *block);
}
