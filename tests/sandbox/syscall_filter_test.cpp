/*
 * Checks the system-call filter in two ways: by installing it in child processes and making real
 * calls, and by interpreting its instruction table against chosen inputs. An installed filter
 * cannot be removed, so the tests that install it do so inside run_in_child and judge the child by
 * its wait status. There, files, pipes and argument blocks are prepared first, then confine() is
 * called, and the calls under test follow. The children return a different non-zero code for each
 * step that can fail, so the wait status tells where one stopped.
 */
#include "sandbox/syscall_filter.h"
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The order matters: without no_new_privs the kernel lets only a privileged process install a
// filter. Returns 0 once confined, -1 if either step failed.
int confine() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return install_syscall_filter();
}

// A file of our own with known bytes, made while files can still be made.
int data_file() {
    // A memory file has no path to clean up and disappears with its last descriptor. The write
    // leaves its offset at 10, which does not disturb reads that give their own offset.
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "data", 0U));
    if (fd < 0 || write(fd, "0123456789", 10) != 10) return -1;
    return fd;
}

TEST(SyscallFilter, WhatTheConfinedProcessMayStillDo) {
    const child_result result = run_in_child([](const void *) {
        int fds[2];
        if (pipe(fds) != 0) return 10;
        const int file = data_file();
        if (file < 0) return 11;
        if (confine() != 0) return 12;
        // The archive is read at an offset; output goes out by write and writev.
        char buffer[4] = {};
        // Three bytes from offset 4 of "0123456789" are "456".
        if (pread(file, buffer, 3, 4) != 3 || std::memcmp(buffer, "456", 3) != 0) return 13;
        if (write(fds[1], "abc", 3) != 3) return 14;
        iovec parts[2] = {{const_cast<char *>("de"), 2}, {const_cast<char *>("f"), 1}};
        if (writev(fds[1], parts, 2) != 3) return 15;
        struct stat st {};
        // Called by number because a C library may carry out fstat through newfstatat, which the
        // next test expects to be refused.
        if (syscall(SYS_fstat, file, &st) != 0 || st.st_size != 10) return 16;
        const int copy = dup(file);
        if (copy < 0 || close(copy) != 0) return 17;
        // Memory of any size the limits allow: brk, anonymous mmap (private or
        // shared), mremap, madvise, munmap.
        void *big = std::malloc(64u << 20);
        if (big == nullptr) return 18;
        // Touches every page, so the memory is really handed out and not merely reserved. At 64
        // MiB glibc maps the block instead of using the heap, and realloc can then grow it with
        // mremap.
        std::memset(big, 1, 64u << 20);
        void *bigger = std::realloc(big, 128u << 20);
        if (bigger == nullptr) return 19;
        std::free(bigger);
        for (int sharing : {MAP_PRIVATE, MAP_SHARED}) {
            void *map = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) return 20;
            // The second MiB is never accessed: the object behind a shared anonymous mapping keeps
            // its original size, and touching memory past it would raise SIGBUS.
            void *moved = mremap(map, 1 << 20, 2 << 20, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED || madvise(moved, 2 << 20, MADV_DONTNEED) != 0 ||
                munmap(moved, 2 << 20) != 0)
                return 21;
        }
        timespec now{};
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 22;
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return 23;
        return 0;
    });
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status;
}

// One refused call: its number and arguments as the kernel sees them.
struct refused_call {
    const char *name;
    long nr;
    // Arguments a row leaves out are zero. They are 64 bits wide so that a row can set bits above
    // those the kernel uses.
    uint64_t args[6];
};

TEST(SyscallFilter, EverythingElseFailsWithEpermAndTheProcessGoesOn) {
    const child_result result = run_in_child([](const void *) {
        const int file = data_file();
        if (file < 0) return 10;
        char buffer[16] = {};
        iovec part = {buffer, sizeof buffer};
        struct stat st {};
        termios modes{};
        const uint64_t fd = static_cast<uint64_t>(file);
        const uint64_t buf = reinterpret_cast<uintptr_t>(buffer);
        const uint64_t path = reinterpret_cast<uintptr_t>("/etc/passwd");
        const uint64_t rw = PROT_READ | PROT_WRITE;
        // Built before confine(). The addresses point to locals that outlive the loop, so a call
        // that was let through would get valid memory.
        const refused_call calls[] = {
            {"read", SYS_read, {fd, buf, 4}},
            {"readv", SYS_readv, {fd, reinterpret_cast<uintptr_t>(&part), 1}},
            {"lseek", SYS_lseek, {fd, 0, SEEK_SET}},
            {"newfstatat of a path", SYS_newfstatat, {static_cast<uint64_t>(AT_FDCWD), path,
                                                      reinterpret_cast<uintptr_t>(&st), 0}},
            {"statx of a path", SYS_statx, {static_cast<uint64_t>(AT_FDCWD), path, 0, 0x7ff, buf}},
            {"fcntl", SYS_fcntl, {fd, F_GETFL}},
            {"ioctl", SYS_ioctl, {0, TCGETS, reinterpret_cast<uintptr_t>(&modes)}},
            {"ioctl, request in the low half", SYS_ioctl, {0, (1ULL << 32) | TIOCSTI, buf}},
            {"mmap of a file, shared", SYS_mmap, {0, 4096, rw, MAP_SHARED, fd, 0}},
            {"mmap of a file, private", SYS_mmap, {0, 4096, PROT_READ, MAP_PRIVATE, fd, 0}},
            // The flags are an int: a set bit above them is no MAP_ANONYMOUS.
            {"mmap, anonymous bit above the flags", SYS_mmap,
             {0, 4096, rw, (static_cast<uint64_t>(MAP_ANONYMOUS) << 32) | MAP_SHARED, fd, 0}},
            {"openat", SYS_openat, {static_cast<uint64_t>(AT_FDCWD), path, O_RDONLY}},
            {"socket", SYS_socket, {AF_UNIX, SOCK_STREAM, 0}},
            {"prctl", SYS_prctl, {PR_SET_DUMPABLE, 1}},
            {"kill", SYS_kill, {0, 0}},
            {"tgkill", SYS_tgkill, {0, 0, SIGKILL}},
            {"clone", SYS_clone, {SIGCHLD}},
            {"x32 getpid", 0x40000000 | SYS_getpid, {}},
        };
        if (confine() != 0) return 11;
        // The exit code gives the position in the table: 20 for read, 21 for readv, 22 for lseek
        // and so on.
        int code = 20;
        for (const refused_call &call : calls) {
            // Cleared so that the message about a call that succeeded does not show the EPERM of
            // the one before it.
            errno = 0;
            const long r = syscall(call.nr, call.args[0], call.args[1], call.args[2], call.args[3],
                                   call.args[4], call.args[5]);
            if (r != -1 || errno != EPERM) {
                static_cast<void>(dprintf(STDERR_FILENO, "%s: %ld, errno %d\n", call.name, r, errno));
                return code;
            }
            ++code;
        }
        return 0;
    });
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status << ": " << result.stderr_text;
}

// getpid through the 32-bit entry: number 20 in the i386 table.
int getpid_through_32_bit_entry() {
    long ret = 0;
    // The number goes in through eax and the result comes back in the same register. It must match
    // what the ordinary 64-bit getpid returns.
    asm volatile("int $0x80" : "=a"(ret) : "a"(20L) : "memory");
    return ret == getpid() ? 0 : 1;
}

TEST(SyscallFilter, ThirtyTwoBitEntryKillsTheProcess) {
    // Tried without the filter first. A kernel lacking this entry makes the child fail here, and a
    // death in the confined run would then say nothing about the filter.
    const child_result plain = run_in_child([](const void *) { return getpid_through_32_bit_entry(); });
    if (!exited_with(plain, 0)) GTEST_SKIP() << "this kernel offers no 32-bit system-call entry";
    const child_result result = run_in_child([](const void *) {
        if (confine() != 0) return 10;
        getpid_through_32_bit_entry();
        // Reached only if the process survived the call, which the assertion below turns into a
        // failure.
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(result.wait_status)) << "wait status " << result.wait_status;
    // SIGSYS is the signal reported for a process that a seccomp filter kills, which sets this
    // apart from a crash at the instruction itself.
    EXPECT_EQ(WTERMSIG(result.wait_status), SIGSYS);
}

TEST(SyscallFilter, InstallingWithoutNoNewPrivilegesFailsUnprivileged) {
    const child_result result = run_in_child([](const void *) {
        // Root may install a filter without no_new_privs, so the child gives up root first. The
        // group goes before the user, because after setuid it would no longer have the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        if (install_syscall_filter() != -1) return 11;
        // The process is not confined: opening still works.
        const int fd = open("/dev/null", O_RDONLY);
        return fd >= 0 ? 0 : 12;
    });
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status;
}

// The program read back as the kernel runs it, instruction by instruction,
// over a few hand-made inputs: the table and the interpreter must agree.
uint32_t run_filter(uint32_t arch, uint32_t nr, uint64_t arg3) {
    // Fields not set here stay zero. The fourth argument is the one passed in because that is
    // where mmap takes its flags.
    seccomp_data data{};
    data.nr = static_cast<int>(nr);
    data.arch = arch;
    data.args[3] = arg3;
    unsigned char bytes[sizeof data];
    std::memcpy(bytes, &data, sizeof data);
    uint32_t accumulator = 0;
    for (size_t pc = 0; pc < syscall_filter.size(); ++pc) {
        const sock_filter &op = syscall_filter[pc];
        switch (op.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            // The operand is a byte offset into seccomp_data. The arguments start at 16, so the
            // low half of args[3] is at 40 and its high half at 44 on this little-endian machine.
            std::memcpy(&accumulator, bytes + op.k, sizeof accumulator);
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            // Jumps count from the following instruction, and the loop's ++pc supplies that one
            // step: a jump of 2 taken at index 4 goes on at 7.
            pc += accumulator == op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            pc += (accumulator & op.k) != 0 ? op.jt : op.jf;
            break;
        case BPF_RET | BPF_K:
            return op.k;
        default:
            ADD_FAILURE() << "unexpected instruction " << op.code << " at " << pc;
            // 0 is not a verdict any row below expects, so the comparison fails as well.
            return 0;
        }
    }
    ADD_FAILURE() << "the program ran off its end";
    return 0;
}

TEST(SyscallFilter, ProgramIsTheFixedTable) {
    // An assertion, not an expectation, because the fixed indexes below are valid only at this
    // size. Adding or removing an instruction means updating them too.
    ASSERT_EQ(syscall_filter.size(), 67u);
    EXPECT_EQ(syscall_filter[4].k, static_cast<uint32_t>(SYS_pread64));     // first allowed call
    EXPECT_EQ(syscall_filter[60].k, static_cast<uint32_t>(SYS_exit_group)); // last one by number
    EXPECT_EQ(syscall_filter[62].k, static_cast<uint32_t>(SYS_mmap));
    EXPECT_EQ(syscall_filter[66].k, 0x00050001u);

    // The errno travels in the low bits of the verdict: 0x00050000 | 1 gives 0x00050001, the value
    // checked at index 66.
    constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW, EPERM_VERDICT = SECCOMP_RET_ERRNO | EPERM;
    // The first row uses a call number that is allowed on x86-64, so its verdict shows that the
    // architecture decides before the number. The mmap rows vary only the flags: the anonymous bit
    // must be found in the low half, and shifted up by 32 it leaves that half zero.
    struct {
        uint32_t arch, nr;
        uint64_t arg3;
        uint32_t verdict;
    } const cases[] = {
        {AUDIT_ARCH_I386, SYS_write, 0, SECCOMP_RET_KILL_PROCESS},
        {AUDIT_ARCH_X86_64, SYS_pread64, 0, ALLOW},
        {AUDIT_ARCH_X86_64, SYS_write, 0, ALLOW},
        {AUDIT_ARCH_X86_64, SYS_exit_group, 0, ALLOW},
        {AUDIT_ARCH_X86_64, SYS_read, 0, EPERM_VERDICT},
        {AUDIT_ARCH_X86_64, SYS_ioctl, 0, EPERM_VERDICT},
        {AUDIT_ARCH_X86_64, SYS_fcntl, 0, EPERM_VERDICT},
        {AUDIT_ARCH_X86_64, SYS_openat, 0, EPERM_VERDICT},
        {AUDIT_ARCH_X86_64, SYS_mmap, MAP_PRIVATE | MAP_ANONYMOUS, ALLOW},
        {AUDIT_ARCH_X86_64, SYS_mmap, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, ALLOW},
        {AUDIT_ARCH_X86_64, SYS_mmap, MAP_SHARED, EPERM_VERDICT},
        {AUDIT_ARCH_X86_64, SYS_mmap, static_cast<uint64_t>(MAP_ANONYMOUS) << 32, EPERM_VERDICT},
        // The anonymous flag on another call means nothing.
        {AUDIT_ARCH_X86_64, SYS_mprotect, MAP_ANONYMOUS, ALLOW},
        {AUDIT_ARCH_X86_64, SYS_socket, MAP_ANONYMOUS, EPERM_VERDICT},
        {AUDIT_ARCH_X86_64, 0x40000000 | SYS_getpid, 0, EPERM_VERDICT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_filter(c.arch, c.nr, c.arg3), c.verdict) << "call " << c.nr << ", arg3 " << c.arg3;
}

}  // namespace
