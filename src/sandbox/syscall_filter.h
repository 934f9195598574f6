// The seccomp allow-list that confines the process once an archive is open:
// it may read the archive at an offset, write to the descriptors it holds,
// manage its own memory and signal handling, wait on futexes, read clocks and
// random bytes, and exit. `mmap` is allowed for anonymous memory only. Every
// other x86-64 call fails with EPERM; any call made through another
// architecture's entry kills the process. No rule depends on a descriptor's
// number.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>

constexpr size_t SYSCALL_FILTER_LENGTH = 67;

extern const std::array<sock_filter, SYSCALL_FILTER_LENGTH> syscall_filter;

// Installs `syscall_filter` for the rest of the process. The no-new-privileges
// flag must already be set. Returns 0 on success, -1 on failure.
int install_syscall_filter();
