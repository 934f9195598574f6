#include "sandbox/syscall_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

namespace {

// In program order; compared by number alone. Reading the archive goes through
// pread64 only: nothing that moves a shared file offset, reads a terminal,
// changes a descriptor's flags or owner, drives a device (ioctl) or looks up
// a path is on the list. Standard output's buffer is set before confinement,
// so stdio never inspects descriptor 1 afterwards.
constexpr uint32_t ALLOWED_SYSCALLS[] = {
    SYS_pread64,       SYS_write,        SYS_writev,      SYS_close,         SYS_fstat,
    SYS_dup,           SYS_dup2,         SYS_dup3,        SYS_mprotect,      SYS_munmap,
    SYS_brk,           SYS_mremap,       SYS_madvise,     SYS_rt_sigaction,  SYS_rt_sigprocmask,
    SYS_rt_sigreturn,  SYS_sigaltstack,  SYS_futex,       SYS_clock_gettime, SYS_gettimeofday,
    SYS_time,          SYS_getpid,       SYS_gettid,      SYS_sched_yield,   SYS_getrandom,
    SYS_fadvise64,     SYS_restart_syscall, SYS_exit,     SYS_exit_group,
};
constexpr size_t ALLOWED_COUNT = sizeof ALLOWED_SYSCALLS / sizeof ALLOWED_SYSCALLS[0];

// mmap is allowed when its flags (the low 32 bits of the fourth argument)
// ask for anonymous memory: no mapping of a file, so no shared writable view
// of a descriptor the caller opened read-write.
constexpr uint32_t MMAP_ANONYMOUS_FLAG = MAP_ANONYMOUS;

constexpr uint32_t OFFSET_NR = offsetof(seccomp_data, nr);
constexpr uint32_t OFFSET_ARCH = offsetof(seccomp_data, arch);
// x86-64 is little-endian: the low half of a 64-bit argument comes first.
constexpr uint32_t OFFSET_ARG3_LOW = offsetof(seccomp_data, args) + 3 * sizeof(uint64_t);
constexpr uint32_t VERDICT_EPERM = SECCOMP_RET_ERRNO | 1;

constexpr uint16_t LOAD_WORD = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t JUMP_IF_EQUAL = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t JUMP_IF_ANY_BIT = BPF_JMP | BPF_JSET | BPF_K;
constexpr uint16_t RETURN = BPF_RET | BPF_K;

constexpr sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return sock_filter{code, jt, jf, k};
}

constexpr size_t ARCH_CHECK_LENGTH = 3;
constexpr size_t MMAP_BLOCK_LENGTH = 4;
constexpr size_t MMAP_BLOCK_AT = ARCH_CHECK_LENGTH + 1 + 2 * ALLOWED_COUNT;

constexpr std::array<sock_filter, SYSCALL_FILTER_LENGTH> make_syscall_filter() {
    std::array<sock_filter, SYSCALL_FILTER_LENGTH> program{};
    size_t at = 0;
    // The architecture first: numbers mean nothing under another table.
    program[at++] = statement(LOAD_WORD, OFFSET_ARCH);
    program[at++] = jump(JUMP_IF_EQUAL, AUDIT_ARCH_X86_64, 1, 0);
    program[at++] = statement(RETURN, SECCOMP_RET_KILL_PROCESS);
    program[at++] = statement(LOAD_WORD, OFFSET_NR);
    for (uint32_t nr : ALLOWED_SYSCALLS) {
        program[at++] = jump(JUMP_IF_EQUAL, nr, 0, 1);
        program[at++] = statement(RETURN, SECCOMP_RET_ALLOW);
    }
    // The one block that looks at an argument. It overwrites the accumulator,
    // so every path through it ends in a verdict.
    program[at++] = jump(JUMP_IF_EQUAL, SYS_mmap, 0, 3);
    program[at++] = statement(LOAD_WORD, OFFSET_ARG3_LOW);
    program[at++] = jump(JUMP_IF_ANY_BIT, MMAP_ANONYMOUS_FLAG, 0, 1);
    program[at++] = statement(RETURN, SECCOMP_RET_ALLOW);
    program[at++] = statement(RETURN, VERDICT_EPERM);
    return program;
}

constexpr bool same(const sock_filter &a, const sock_filter &b) {
    return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k;
}

// The layout the kernel must receive: architecture check, number load, one
// compare-and-allow pair per allowed call, the mmap block, the EPERM verdict.
constexpr bool has_expected_layout(const std::array<sock_filter, SYSCALL_FILTER_LENGTH> &p) {
    if (!same(p[0], sock_filter{0x20, 0, 0, 4}) || !same(p[1], sock_filter{0x15, 1, 0, 0xC000003E}) ||
        !same(p[2], sock_filter{0x06, 0, 0, 0x80000000}) || !same(p[3], sock_filter{0x20, 0, 0, 0}))
        return false;
    for (size_t i = 0; i < ALLOWED_COUNT; ++i) {
        if (!same(p[4 + 2 * i], sock_filter{0x15, 0, 1, ALLOWED_SYSCALLS[i]})) return false;
        if (!same(p[5 + 2 * i], sock_filter{0x06, 0, 0, 0x7FFF0000})) return false;
    }
    const sock_filter *mmap_block = &p[MMAP_BLOCK_AT];
    return same(mmap_block[0], sock_filter{0x15, 0, 3, 9}) &&
           same(mmap_block[1], sock_filter{0x20, 0, 0, 40}) &&
           same(mmap_block[2], sock_filter{0x45, 0, 1, 0x20}) &&
           same(mmap_block[3], sock_filter{0x06, 0, 0, 0x7FFF0000}) &&
           same(p[SYSCALL_FILTER_LENGTH - 1], sock_filter{0x06, 0, 0, 0x00050001});
}

// No call may be listed twice, and mmap only in its own block.
constexpr bool each_call_once() {
    for (size_t i = 0; i < ALLOWED_COUNT; ++i) {
        if (ALLOWED_SYSCALLS[i] == SYS_mmap) return false;
        for (size_t j = i + 1; j < ALLOWED_COUNT; ++j)
            if (ALLOWED_SYSCALLS[i] == ALLOWED_SYSCALLS[j]) return false;
    }
    return true;
}

constexpr std::array<sock_filter, SYSCALL_FILTER_LENGTH> FILTER = make_syscall_filter();

static_assert(ALLOWED_COUNT == 29, "29 calls are allowed by number, mmap by its flags");
static_assert(ARCH_CHECK_LENGTH + 1 + 2 * ALLOWED_COUNT + MMAP_BLOCK_LENGTH + 1 == SYSCALL_FILTER_LENGTH,
              "filter length");
static_assert(sizeof(sock_filter) == 8, "classic BPF instructions are 8 bytes");
static_assert(OFFSET_NR == 0 && OFFSET_ARCH == 4 && OFFSET_ARG3_LOW == 40, "seccomp_data layout");
static_assert(MMAP_ANONYMOUS_FLAG == 0x20 && SYS_mmap == 9, "x86-64 mmap");
static_assert(each_call_once(), "allow-list entries are distinct");
static_assert(has_expected_layout(FILTER), "filter layout");

}  // namespace

const std::array<sock_filter, SYSCALL_FILTER_LENGTH> syscall_filter = FILTER;

int install_syscall_filter() {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(syscall_filter.size());
    program.filter = const_cast<sock_filter *>(syscall_filter.data());
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : -1;
}
