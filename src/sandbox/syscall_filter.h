// The seccomp allow-list that confines the process once an archive is open:
// held descriptors may be read, written, sought, inspected and duplicated,
// memory and signal handling managed, clocks read, and the process may exit.
// Every other x86-64 call fails with EPERM; any call made through another
// architecture's entry kills the process.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>

constexpr size_t SYSCALL_FILTER_LENGTH = 79;

extern const std::array<sock_filter, SYSCALL_FILTER_LENGTH> syscall_filter;

// Installs `syscall_filter` for the rest of the process. The no-new-privileges
// flag must already be set. Returns 0 on success, -1 on failure.
int install_syscall_filter();
