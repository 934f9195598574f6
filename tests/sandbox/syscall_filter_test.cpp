#include "sandbox/syscall_filter.h"
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int confine() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return install_syscall_filter();
}

TEST(SyscallFilter, HeldDescriptorsAndMemoryKeepWorkingWhileOpeningFails) {
    const child_result result = run_in_child([](const void *) {
        int fds[2];
        if (pipe(fds) != 0) return 10;
        if (confine() != 0) return 11;
        if (write(fds[1], "abc", 3) != 3) return 12;
        char buffer[4] = {};
        if (read(fds[0], buffer, 3) != 3 || std::memcmp(buffer, "abc", 3) != 0) return 13;
        struct stat st {};
        if (fstat(fds[0], &st) != 0) return 14;
        if (lseek(fds[0], 0, SEEK_CUR) != -1 || errno != ESPIPE) return 15;
        if (dup(fds[0]) < 0) return 16;
        // Large and small allocations, growth and release.
        void *big = std::malloc(64u << 20);
        if (big == nullptr) return 17;
        std::memset(big, 1, 64u << 20);
        void *bigger = std::realloc(big, 128u << 20);
        if (bigger == nullptr) return 18;
        std::free(bigger);
        void *map = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED || madvise(map, 1 << 20, MADV_DONTNEED) != 0 || munmap(map, 1 << 20) != 0) return 19;
        // Refused calls fail with EPERM and the process goes on.
        errno = 0;
        if (open("/etc/hostname", O_RDONLY) != -1 || errno != EPERM) return 20;
        errno = 0;
        if (syscall(SYS_socket, 1, 1, 0) != -1 || errno != EPERM) return 21;
        errno = 0;
        if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != -1 || errno != EPERM) return 22;
        errno = 0;
        if (kill(getpid(), SIGKILL) != -1 || errno != EPERM) return 23;
        errno = 0;
        // An x32 number matches nothing.
        if (syscall(0x40000000 | SYS_getpid) != -1 || errno != EPERM) return 24;
        return 0;
    });
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status;
}

// getpid through the 32-bit entry: number 20 in the i386 table.
int getpid_through_32_bit_entry() {
    long ret = 0;
    asm volatile("int $0x80" : "=a"(ret) : "a"(20L) : "memory");
    return ret == getpid() ? 0 : 1;
}

TEST(SyscallFilter, ThirtyTwoBitEntryKillsTheProcess) {
    const child_result plain = run_in_child([](const void *) { return getpid_through_32_bit_entry(); });
    if (!exited_with(plain, 0)) GTEST_SKIP() << "this kernel offers no 32-bit system-call entry";
    const child_result result = run_in_child([](const void *) {
        if (confine() != 0) return 10;
        getpid_through_32_bit_entry();
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(result.wait_status)) << "wait status " << result.wait_status;
    EXPECT_EQ(WTERMSIG(result.wait_status), SIGSYS);
}

TEST(SyscallFilter, InstallingWithoutNoNewPrivilegesFailsUnprivileged) {
    const child_result result = run_in_child([](const void *) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        if (install_syscall_filter() != -1) return 11;
        // The process is not confined: opening still works.
        const int fd = open("/dev/null", O_RDONLY);
        return fd >= 0 ? 0 : 12;
    });
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status;
}

TEST(SyscallFilter, ProgramIsTheFixedTable) {
    ASSERT_EQ(syscall_filter.size(), 79u);
    EXPECT_EQ(syscall_filter[0].code, 0x20);
    EXPECT_EQ(syscall_filter[0].k, 4u);
    EXPECT_EQ(syscall_filter[1].k, 0xC000003Eu);
    EXPECT_EQ(syscall_filter[2].k, 0x80000000u);
    EXPECT_EQ(syscall_filter[4].k, 0u);     // read first
    EXPECT_EQ(syscall_filter[76].k, 231u);  // exit_group last
    EXPECT_EQ(syscall_filter[78].k, 0x00050001u);
}

}  // namespace
