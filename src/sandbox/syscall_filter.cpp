#include "sandbox/syscall_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

namespace {

// In program order. Arguments are never inspected.
constexpr uint32_t ALLOWED_SYSCALLS[] = {
    SYS_read,          SYS_readv,        SYS_pread64,     SYS_write,         SYS_writev,
    SYS_close,         SYS_lseek,        SYS_fstat,       SYS_newfstatat,    SYS_statx,
    SYS_fcntl,         SYS_ioctl,        SYS_dup,         SYS_dup2,          SYS_dup3,
    SYS_mmap,          SYS_mprotect,     SYS_munmap,      SYS_brk,           SYS_mremap,
    SYS_madvise,       SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack,
    SYS_futex,         SYS_clock_gettime, SYS_gettimeofday, SYS_time,        SYS_getpid,
    SYS_gettid,        SYS_sched_yield,  SYS_getrandom,   SYS_fadvise64,     SYS_restart_syscall,
    SYS_exit,          SYS_exit_group,
};
constexpr size_t ALLOWED_COUNT = sizeof ALLOWED_SYSCALLS / sizeof ALLOWED_SYSCALLS[0];

constexpr uint32_t OFFSET_NR = offsetof(seccomp_data, nr);
constexpr uint32_t OFFSET_ARCH = offsetof(seccomp_data, arch);
constexpr uint32_t VERDICT_EPERM = SECCOMP_RET_ERRNO | 1;

constexpr sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return sock_filter{code, jt, jf, k};
}

constexpr std::array<sock_filter, SYSCALL_FILTER_LENGTH> make_syscall_filter() {
    std::array<sock_filter, SYSCALL_FILTER_LENGTH> program{};
    size_t at = 0;
    // The architecture first: numbers mean nothing under another table.
    program[at++] = statement(BPF_LD | BPF_W | BPF_ABS, OFFSET_ARCH);
    program[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[at++] = statement(BPF_LD | BPF_W | BPF_ABS, OFFSET_NR);
    for (uint32_t nr : ALLOWED_SYSCALLS) {
        program[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
        program[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    program[at++] = statement(BPF_RET | BPF_K, VERDICT_EPERM);
    return program;
}

constexpr bool same(const sock_filter &a, const sock_filter &b) {
    return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k;
}

// The layout the kernel must receive: architecture check, number load, one
// compare-and-allow pair per allowed call, the EPERM verdict last.
constexpr bool has_expected_layout(const std::array<sock_filter, SYSCALL_FILTER_LENGTH> &p) {
    if (!same(p[0], sock_filter{0x20, 0, 0, 4}) || !same(p[1], sock_filter{0x15, 1, 0, 0xC000003E}) ||
        !same(p[2], sock_filter{0x06, 0, 0, 0x80000000}) || !same(p[3], sock_filter{0x20, 0, 0, 0}))
        return false;
    for (size_t i = 0; i < ALLOWED_COUNT; ++i) {
        if (!same(p[4 + 2 * i], sock_filter{0x15, 0, 1, ALLOWED_SYSCALLS[i]})) return false;
        if (!same(p[5 + 2 * i], sock_filter{0x06, 0, 0, 0x7FFF0000})) return false;
    }
    return same(p[SYSCALL_FILTER_LENGTH - 1], sock_filter{0x06, 0, 0, 0x00050001});
}

constexpr std::array<sock_filter, SYSCALL_FILTER_LENGTH> FILTER = make_syscall_filter();

static_assert(ALLOWED_COUNT == 37, "the allow-list has 37 calls");
static_assert(4 + 2 * ALLOWED_COUNT + 1 == SYSCALL_FILTER_LENGTH, "filter length");
static_assert(sizeof(sock_filter) == 8, "classic BPF instructions are 8 bytes");
static_assert(OFFSET_NR == 0 && OFFSET_ARCH == 4, "seccomp_data layout");
static_assert(has_expected_layout(FILTER), "filter layout");

}  // namespace

const std::array<sock_filter, SYSCALL_FILTER_LENGTH> syscall_filter = FILTER;

int install_syscall_filter() {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(syscall_filter.size());
    program.filter = const_cast<sock_filter *>(syscall_filter.data());
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : -1;
}
