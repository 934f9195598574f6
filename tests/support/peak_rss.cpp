// Runs a program and reports its peak resident memory, for the tests that
// show memory stays bounded. A child's ru_maxrss counts the memory of the
// process it was forked from as well; forked from this small program rather
// than from a test's Python, it is the program's own peak to within a few
// hundred KiB.
//
// Usage: quorvane_peak_rss REPORT_FD PROGRAM [ARG...]
// Runs PROGRAM with the standard streams as given, waits for it, and writes
// "exit N KIB\n" or "signal N KIB\n" to descriptor REPORT_FD (which the
// program does not inherit). Exits 0 when it could report, 127 otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("usage: quorvane_peak_rss REPORT_FD PROGRAM [ARG...]\n", stderr);
        return 127;
    }
    const int report_fd = std::atoi(argv[1]);
    if (fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) return 127;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    char line[64];
    const int n = WIFSIGNALED(status)
                      ? std::snprintf(line, sizeof line, "signal %d %ld\n", WTERMSIG(status), usage.ru_maxrss)
                      : std::snprintf(line, sizeof line, "exit %d %ld\n", WEXITSTATUS(status), usage.ru_maxrss);
    return write(report_fd, line, static_cast<size_t>(n)) == n ? 0 : 127;
}
