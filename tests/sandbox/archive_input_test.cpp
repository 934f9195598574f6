#include "sandbox/archive_input.h"
#include "sandbox/syscall_filter.h"
#include "support/child.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A ZIP archive with no entries: its end-of-central-directory record alone.
constexpr unsigned char EMPTY_ZIP[22] = {0x50, 0x4B, 0x05, 0x06};

class ArchiveInput : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvane-input-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, EMPTY_ZIP, sizeof EMPTY_ZIP), static_cast<ssize_t>(sizeof EMPTY_ZIP));
        // mkstemp creates the file with mode 0600. The lowered-limit test, when started as root,
        // switches to user 65534, who must still be able to read it.
        ASSERT_EQ(fchmod(fd, 0644), 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_;
};

// Works inside the confinement too, where fcntl is refused and dup of a
// closed descriptor fails with EBADF.
bool is_open(int fd) {
    if (fcntl(fd, F_GETFD) != -1) return true;
    // EPERM comes from the filter refusing fcntl and says nothing about the descriptor, so dup
    // decides; another error, such as EBADF, means closed.
    if (errno != EPERM) return false;
    const int copy = dup(fd);
    if (copy < 0) return false;
    close(copy);
    return true;
}

TEST_F(ArchiveInput, InheritedDescriptorsAreClosedAndTheArchiveGetsThree) {
    const child_result result = run_in_child(
        [](const void *context) {
            const char *path = static_cast<const char *>(context);
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, 5) != 5 || dup2(null_fd, 9) != 9) return 10;
            if (null_fd != 5 && null_fd != 9) close(null_fd);
            archive_input input = archive_input_open(path);
            if (input.fd != 3 || input.reader != nullptr) return 12;
            if (is_open(5) || is_open(9)) return 13;
            // Confined from here on: opening fails, and the process goes on.
            errno = 0;
            if (open("/etc/hostname", O_RDONLY) != -1 || errno != EPERM) return 14;
            if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != -1) return 17;  // prctl itself is refused now
            // The reader comes after the confinement and reads through it.
            if (archive_input_attach(input, reader_plan{}) != 0 || input.reader == nullptr) return 11;
            archive_entry *entry = nullptr;
            if (archive_read_next_header(input.reader, &entry) != ARCHIVE_EOF) return 18;
            archive_input_close(input);
            return 0;
        },
        path_.c_str());
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status << ": " << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
}

TEST_F(ArchiveInput, ConfinementFailsUnderALoweredHardLimit) {
#ifdef QUORVANE_SANITIZER_BUILD_NO_AS_LIMIT
    // The address-space case drops out here, just as the kernel's view of that limit is not
    // compared in such a build further down.
    const int resources[] = {RLIMIT_CPU, RLIMIT_NOFILE};
#else
    const int resources[] = {RLIMIT_AS, RLIMIT_CPU, RLIMIT_NOFILE};
#endif
    for (int resource : resources) {
        struct context_t {
            const char *path;
            int resource;
        } context{path_.c_str(), resource};
        const child_result result = run_in_child(
            [](const void *raw) {
                // In the change of user below, the group goes first: after setuid the process
                // would no longer have the right to change it.
                const auto *c = static_cast<const context_t *>(raw);
                // Unprivileged, so the hard limit cannot be raised again.
                if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
                rlimit limit{};
                if (getrlimit(c->resource, &limit) != 0) return 11;
                // Each value lies below what the confinement sets, as the kernel-view test expects
                // it: 256 MiB against 512, 60 seconds against 75, 7 files against 8. Raising the
                // hard limit to those values is what must fail.
                const rlim_t low = c->resource == RLIMIT_AS ? (256u << 20) : c->resource == RLIMIT_CPU ? 60 : 7;
                limit.rlim_cur = limit.rlim_max = low;
                if (setrlimit(c->resource, &limit) != 0) return 12;
                archive_input input = archive_input_open(c->path);
                if (input.reader != nullptr || input.fd != -1) return 13;
                // The descriptor was released: the next open takes 3 again.
                const int fd = open("/dev/null", O_RDONLY);
                // A descriptor left open at 3 would push this one to 4 or higher and give 14. An
                // open that fails altogether is accepted too.
                return fd == 3 || fd == -1 ? 0 : 14;
            },
            &context);
        EXPECT_TRUE(exited_with(result, 0)) << "resource " << resource << ", wait status " << result.wait_status;
        EXPECT_EQ(result.stderr_text, "archive sandbox unavailable\n") << "resource " << resource;
    }
}

// The first seccomp filter of `pid`, as the kernel holds it (the caller
// needs CAP_SYS_ADMIN). Stops the process for the read and lets it go on.
std::vector<sock_filter> installed_filter(pid_t pid) {
    // Stays empty when attaching or reading fails, so the caller's comparison of sizes fails as
    // well.
    std::vector<sock_filter> program;
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "PTRACE_ATTACH: " << std::strerror(errno);
        return program;
    }
    int wait_status = 0;
    // PTRACE_ATTACH only sends the stop; the process must be seen stopped before other ptrace
    // requests work on it.
    if (waitpid(pid, &wait_status, 0) == pid && WIFSTOPPED(wait_status)) {
        // With a null buffer the call returns the number of instructions, which sizes the vector
        // for the second call. Index 0 is the only filter, as the caller's check of
        // Seccomp_filters confirms.
        const long count = ptrace(PTRACE_SECCOMP_GET_FILTER, pid, 0L, nullptr);
        if (count > 0) {
            program.resize(static_cast<size_t>(count));
            if (ptrace(PTRACE_SECCOMP_GET_FILTER, pid, 0L, program.data()) != count) program.clear();
        } else {
            ADD_FAILURE() << "PTRACE_SECCOMP_GET_FILTER: " << std::strerror(errno);
        }
    }
    // Lets the process run again; left stopped, it would never finish writing, and the caller's
    // drain loop would wait for ever.
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return program;
}

// Reads in chunks up to the end because files under /proc report a size of 0. A file that cannot
// be opened gives an empty string, in which the caller's searches then find nothing.
std::string read_text(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// In a confined child whose descriptor 1 is a pipe to the parent: one byte
// says "ready"; then more than the pipe holds, so that the process waits
// inside write until the parent has looked and drains the pipe.
void say_ready_then_wait() {
    static char filler[1 << 17];
    if (write(STDOUT_FILENO, "r", 1) != 1) _exit(14);
    for (size_t done = 0; done < sizeof filler;) {
        const ssize_t n = write(STDOUT_FILENO, filler + done, sizeof filler - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(15);
        done += static_cast<size_t>(n);
    }
}

// A file written to between the opening and the last read is not what was
// read: the confined process sees it in the file's status. Each change is
// made by the parent while the child waits, confined, inside a write. The
// file's times are set far back first, so that a write in the same clock
// tick as the file's making still moves them.
TEST_F(ArchiveInput, AFileWrittenToWhileOpenIsSeenChanged) {
    struct change {
        const char *what;
        bool (*make)(const std::string &path);
        bool changed;
    };
    const change changes[] = {
        {"nothing", [](const std::string &) { return true; }, false},
        {"one byte rewritten in place",
         [](const std::string &path) {
             const int fd = open(path.c_str(), O_WRONLY);
             const bool done = fd >= 0 && pwrite(fd, "Q", 1, 0) == 1;
             if (fd >= 0) close(fd);
             return done;
         },
         true},
        {"a byte appended",
         [](const std::string &path) {
             const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
             const bool done = fd >= 0 && write(fd, "", 1) == 1;
             if (fd >= 0) close(fd);
             return done;
         },
         true},
        // The open descriptor still reads the file it opened, but that file
        // lost its name, which moves its change time: refused all the same.
        {"another file renamed over the path",
         [](const std::string &path) {
             const std::string other = path + ".new";
             const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             const bool done = fd >= 0 && write(fd, "x", 1) == 1;
             if (fd >= 0) close(fd);
             return done && rename(other.c_str(), path.c_str()) == 0;
         },
         true},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), long_ago, 0), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (dup2(ready[1], STDOUT_FILENO) < 0) _exit(12);
            archive_input input = archive_input_open(path_.c_str());
            if (input.fd < 0) _exit(13);
            say_ready_then_wait();
            const bool unchanged = archive_input_unchanged(input);
            archive_input_close(input);
            _exit(unchanged ? 0 : 1);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        EXPECT_TRUE(c.make(path_));
        char drain[4096];
        while (read(ready[0], drain, sizeof drain) > 0) {
        }
        close(ready[0]);
        int wait_status = 0;
        ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
        ASSERT_TRUE(WIFEXITED(wait_status)) << wait_status;
        EXPECT_EQ(WEXITSTATUS(wait_status), c.changed ? 1 : 0);
        // The next case starts from the empty archive again.
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, EMPTY_ZIP, sizeof EMPTY_ZIP), static_cast<ssize_t>(sizeof EMPTY_ZIP));
        close(fd);
    }
}

// The limits, flags and filter as the kernel reports them for the confined
// process, read from outside while it waits. A lower soft CPU limit is
// replaced. As root, the installed program itself is read back through
// ptrace and compared with the table.
TEST_F(ArchiveInput, ConfinementIsInForceAsTheKernelSeesIt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{};
        if (getrlimit(RLIMIT_CPU, &limit) != 0) _exit(10);
        limit.rlim_cur = 5;
        if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(11);
        // The sweep closes descriptors from 3 up: talk over 1 instead.
        if (dup2(ready[1], STDOUT_FILENO) < 0) _exit(12);
        archive_input input = archive_input_open(path_.c_str());
        if (input.fd < 0) _exit(13);
        say_ready_then_wait();
        archive_input_close(input);
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string limits = read_text(proc + "/limits");
    const std::string status = read_text(proc + "/status");
    std::vector<sock_filter> installed;
    const bool can_read_filter = geteuid() == 0;
    if (can_read_filter) installed = installed_filter(pid);
    char drain[4096];
    while (read(ready[0], drain, sizeof drain) > 0) {
    }
    close(ready[0]);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;

    EXPECT_NE(limits.find("Max cpu time              75                   75                   seconds"),
              std::string::npos) << limits;
    EXPECT_NE(limits.find("Max core file size        0                    0                    bytes"),
              std::string::npos) << limits;
    EXPECT_NE(limits.find("Max open files            8                    8                    files"),
              std::string::npos) << limits;
#ifndef QUORVANE_SANITIZER_BUILD_NO_AS_LIMIT
    EXPECT_NE(limits.find("Max address space         536870912            536870912            bytes"),
              std::string::npos) << limits;
#endif
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp_filters:\t1\n"), std::string::npos) << status;
    if (!can_read_filter) GTEST_SKIP() << "reading the installed filter back needs root";
    ASSERT_EQ(installed.size(), syscall_filter.size());
    for (size_t i = 0; i < installed.size(); ++i) {
        EXPECT_EQ(installed[i].code, syscall_filter[i].code) << "instruction " << i;
        EXPECT_EQ(installed[i].jt, syscall_filter[i].jt) << "instruction " << i;
        EXPECT_EQ(installed[i].jf, syscall_filter[i].jf) << "instruction " << i;
        EXPECT_EQ(installed[i].k, syscall_filter[i].k) << "instruction " << i;
    }
}

// A filter that makes close_range fail with ENOSYS, as on an older kernel.
int refuse_close_range() {
    // Loads the system call number, the first field of seccomp_data, and compares it with 436,
    // close_range. A match goes on to the ENOSYS return; anything else jumps over it to the
    // allowing one.
    static sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 436, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // The kernel requires this flag before an unprivileged process may install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog);
}

TEST_F(ArchiveInput, FallbackSweepStopsAtTheCeiling) {
    const child_result result = run_in_child(
        [](const void *context) {
            rlimit limit{8192, 8192};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, 5) != 5 || dup2(null_fd, 4095) != 4095 || dup2(null_fd, 5000) != 5000)
                return 11;
            if (refuse_close_range() != 0) return 12;
            archive_input input = archive_input_open(static_cast<const char *>(context));
            if (input.fd < 0) return 13;
            if (is_open(5) || is_open(4095)) return 14;
            if (!is_open(5000)) return 15;  // beyond the ceiling: left open
            archive_input_close(input);
            return 0;
        },
        path_.c_str());
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status << ": " << result.stderr_text;
}

TEST_F(ArchiveInput, FallbackSweepWithALowCeilingClosesNothing) {
    const child_result result = run_in_child(
        [](const void *context) {
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, 5) != 5) return 10;
            close(null_fd);
            if (refuse_close_range() != 0) return 11;
            // A soft limit of 3 makes the ceiling 3; raising it again is allowed.
            rlimit limit{};
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
            limit.rlim_cur = 3;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 13;
            archive_input input = archive_input_open(static_cast<const char *>(context));
            // The archive cannot get a descriptor under a limit of 3 ...
            if (input.fd != -1) return 14;
            // ... and descriptor 5 was not swept.
            return is_open(5) ? 0 : 15;
        },
        path_.c_str());
    EXPECT_TRUE(exited_with(result, 0)) << "wait status " << result.wait_status << ": " << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "archive open failed\n");
}

// A solid RAR v4 archive of the peer corpus (two files of 2048 bytes, the
// second going on from the first): with the headers-only option, skipping
// the first decodes nothing, and asking for the second's data afterwards
// fails with the reader's text instead of handing out other bytes. Without
// it, skipping decodes the first and the second reads whole.
#ifdef QUORVANE_PEER_ARCHIVES
struct solid_read {
    int header;      // the second header's result
    la_ssize_t data_read;  // what reading the second's data gave
    std::string error;
};

solid_read read_second_solid_file(bool headers_only) {
    const std::string path = std::string(QUORVANE_PEER_ARCHIVES) + "/rarfile/rar3-solid.rar";
    solid_read result{ARCHIVE_FATAL, -1, ""};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    struct stat st {};
    archive *reader = nullptr;
    reader_plan plan{};
    plan.formats = READER_RAR;
    plan.headers_only = headers_only;
    archive_entry *entry = nullptr;
    if (fstat(fd, &st) == 0 && archive_reader_open(fd, st.st_size, plan, &reader) == ARCHIVE_OK &&
        archive_read_next_header(reader, &entry) == ARCHIVE_OK && archive_read_data_skip(reader) == ARCHIVE_OK) {
        result.header = archive_read_next_header(reader, &entry);
        std::vector<char> buffer(4096);
        result.data_read = archive_read_data(reader, buffer.data(), buffer.size());
        if (archive_error_string(reader) != nullptr) result.error = archive_error_string(reader);
    }
    archive_read_free(reader);
    close(fd);
    return result;
}

TEST(SolidRarHeadersOnly, DataAfterASkippedSolidFileIsRefused) {
    const std::string path = std::string(QUORVANE_PEER_ARCHIVES) + "/rarfile/rar3-solid.rar";
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "the peer corpus is absent";
    const solid_read listed = read_second_solid_file(true);
    EXPECT_EQ(listed.header, ARCHIVE_OK);
    EXPECT_EQ(listed.data_read, ARCHIVE_FAILED);
    EXPECT_EQ(listed.error, "Solid RAR entry cannot be read: the data before it was not decoded");
    const solid_read walked = read_second_solid_file(false);
    EXPECT_EQ(walked.header, ARCHIVE_OK);
    EXPECT_EQ(walked.data_read, 2048);
}
#endif

}  // namespace
