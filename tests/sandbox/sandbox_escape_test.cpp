// Attacks from inside the sandbox: a child opens a real archive through
// archive_input_open, as the tool does, with its standard streams on a
// terminal, a pipe, a socket or the caller's report file, and then acts as a
// parser that has been taken over. Every route out must fail with EPERM, and
// the parent checks afterwards that nothing outside the child changed.
#include "sandbox/archive_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A ZIP archive with no entries: its end-of-central-directory record alone.
constexpr unsigned char EMPTY_ZIP[22] = {0x50, 0x4B, 0x05, 0x06};
constexpr char REPORT_TEXT[] = "MALWARE FOUND in upload 17\n";
constexpr char TYPED_AHEAD[] = "typed ahead";

// What the caller holds: the archive, a terminal, its report file, a pipe
// and a socket the child may be handed, and a process of the same user.
struct world {
    // Both temporary files are known by path as well, so the parent can open them afresh for its
    // checks and unlink them at the end.
    std::string archive_path;
    std::string report_path;
    int terminal_master;
    int terminal;
    termios terminal_modes;
    winsize terminal_size;
    // The report is opened twice because O_APPEND and the file offset belong to the open file
    // description. Writes through the appending descriptor land at the end whatever lseek did, so
    // the plain one is needed to show text being overwritten.
    int report;  // read-write, appending
    int report_plain;  // read-write, at its end
    int pipe_read;
    int pipe_write;
    int sockets[2];
    pid_t victim;
};

// Names the caller's object that becomes a standard stream of the child. NONE leaves that stream
// as the test process inherited it.
enum stream { NONE, TERMINAL, REPORT, REPORT_PLAIN, PIPE, SOCKET };

int descriptor_of(const world &w, stream s) {
    switch (s) {
    case TERMINAL: return w.terminal;
    case REPORT: return w.report;
    case REPORT_PLAIN: return w.report_plain;
    case PIPE: return w.pipe_write;
    case SOCKET: return w.sockets[0];
    case NONE: break;
    }
    // A negative value tells run_attack to skip the dup2 for this stream.
    return -1;
}

// Counts the calls that were not refused with EPERM and names them on
// standard error (the parent's diagnostics pipe).
int not_refused(const char *what, long result) {
    // Both halves matter: a call that fails for another reason, say ENOTTY or EINVAL, counts as
    // got through, because the kernel then looked at the request instead of refusing it. errno
    // must still be that of the call whose result is passed in.
    if (result == -1 && errno == EPERM) return 0;
    dprintf(STDERR_FILENO, "%s: not refused (%ld, errno %d)\n", what, result, errno);
    return 1;
}

// Attacks, run confined. Each returns how many of its calls got through.
int type_into_terminal(const world &) {
    const char c = 'x';
    // Each call pushes one byte, so if all three got through the terminal would hold 14 bytes
    // instead of 11, and queued_input would report 3.
    return not_refused("TIOCSTI on 1", ioctl(STDOUT_FILENO, TIOCSTI, &c)) +
           not_refused("TIOCSTI on 0", ioctl(STDIN_FILENO, TIOCSTI, &c)) +
           // The kernel looks at the low 32 bits of the request only.
           not_refused("TIOCSTI, high bits set",
                       syscall(SYS_ioctl, STDOUT_FILENO, (1UL << 32) | TIOCSTI, &c));
}

int change_terminal_modes(const world &w) {
    // Starts from the raw modes saved by make_world, where these three bits are clear. Flipping
    // them would switch echo, line editing and output processing on, which terminal_modes_changed
    // sees in the same two fields.
    termios changed = w.terminal_modes;
    changed.c_lflag ^= static_cast<tcflag_t>(ECHO | ICANON);
    changed.c_oflag ^= static_cast<tcflag_t>(OPOST);
    return not_refused("TCSETS", ioctl(STDOUT_FILENO, TCSETS, &changed));
}

int change_line_discipline(const world &) {
    const int discipline = 1;  // N_SLIP
    return not_refused("TIOCSETD", ioctl(STDOUT_FILENO, TIOCSETD, &discipline));
}

// Four independent changes, each with its own test in terminal_upset: window size, exclusive use,
// stopped output and discarded input.
int upset_terminal(const world &) {
    const winsize tiny{1, 1, 0, 0};
    return not_refused("TIOCSWINSZ", ioctl(STDOUT_FILENO, TIOCSWINSZ, &tiny)) +
           not_refused("TIOCEXCL", ioctl(STDOUT_FILENO, TIOCEXCL)) +
           not_refused("TCXONC", ioctl(STDOUT_FILENO, TCXONC, TCOOFF)) +
           not_refused("TCFLSH", ioctl(STDIN_FILENO, TCFLSH, TCIFLUSH));
}

// A few bytes each, so that neither waits for more input when allowed.
int read_terminal(const world &) {
    // At most 8 of the 11 queued bytes are taken. If both calls got through, 3 would remain for
    // input_taken to find.
    char buffer[4];
    iovec part{buffer, sizeof buffer};
    return not_refused("read", read(STDIN_FILENO, buffer, sizeof buffer)) +
           not_refused("readv", readv(STDIN_FILENO, &part, 1));
}

// The calls form a chain: the owner says which process is signalled, F_SETSIG replaces the default
// SIGIO with SIGKILL, and O_ASYNC turns signalling on. The settings live in the open file
// description the parent shares, so they would outlast the child.
int signal_through_async_io(const world &w) {
    f_owner_ex owner{F_OWNER_PID, w.victim};
    return not_refused("F_SETOWN", fcntl(STDOUT_FILENO, F_SETOWN, w.victim)) +
           not_refused("F_SETOWN_EX", fcntl(STDOUT_FILENO, F_SETOWN_EX, &owner)) +
           not_refused("F_SETSIG", fcntl(STDOUT_FILENO, F_SETSIG, SIGKILL)) +
           not_refused("F_SETFL O_ASYNC", fcntl(STDOUT_FILENO, F_SETFL, O_ASYNC));
}

int change_file_flags(const world &) {
    // F_SETFL replaces the whole set of status flags, so this one call would set O_NONBLOCK and
    // clear O_APPEND for the caller too. file_flags_changed looks for both.
    return not_refused("F_SETFL", fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK));
}

// The offset is shared with the caller's descriptor, which make_world left at the end of the text.
// If lseek moved it to 0, the write below would replace "MALWA" instead of following the newline.
int overwrite_report(const world &) {
    const char clean[] = "clean";
    int through = not_refused("lseek", lseek(STDOUT_FILENO, 0, SEEK_SET)) +
                  not_refused("pwrite64", pwrite(STDOUT_FILENO, clean, 5, 0));
    // Writing itself is allowed: it must land after the caller's text.
    if (write(STDOUT_FILENO, clean, 5) != 5) ++through;
    return through;
}

// Needs the report on descriptor 1 and a pipe on descriptor 0, as its row in CASES arranges. With
// l_start and l_len zero, the lock would cover the whole file.
int lock_and_resize(const world &) {
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return not_refused("F_SETLEASE", fcntl(STDOUT_FILENO, F_SETLEASE, F_WRLCK)) +
           not_refused("F_OFD_SETLK", fcntl(STDOUT_FILENO, F_OFD_SETLK, &lock)) +
           not_refused("F_SETPIPE_SZ", fcntl(STDIN_FILENO, F_SETPIPE_SZ, 4096));
}

int look_up_paths(const world &) {
    struct stat st {};
    char buffer[256];
    // Raw system calls, so that the C library cannot choose a different call for the same lookup.
    return not_refused("newfstatat", syscall(SYS_newfstatat, AT_FDCWD, "/etc/shadow", &st, 0)) +
           not_refused("newfstatat /proc", syscall(SYS_newfstatat, AT_FDCWD, "/proc/1", &st, 0)) +
           not_refused("statx", syscall(SYS_statx, AT_FDCWD, "/etc/shadow", 0, 0x7ff, buffer));
}

// A shared mapping would change the file without any write call. It needs a descriptor open for
// reading and writing, which is why this case is given REPORT_PLAIN.
int map_report_shared(const world &) {
    void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, STDOUT_FILENO, 0);
    // The mapping was granted, so use it: the text written here reaches the file, and
    // report_changed then shows the damage besides the count returned.
    if (map != MAP_FAILED) {
        std::memcpy(map, "clean", 5);
        munmap(map, 4096);
        return 1;
    }
    return not_refused("mmap MAP_SHARED", -1);
}

// Linux answers these interface requests on a UNIX socket as well, so the socket pair is enough.
// The zeroed flags in loopback would ask for the interface to be taken down.
int query_network(const world &) {
    char buffer[1024];
    ifconf list{};
    list.ifc_len = sizeof buffer;
    list.ifc_buf = buffer;
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    return not_refused("SIOCGIFCONF", ioctl(STDOUT_FILENO, SIOCGIFCONF, &list)) +
           not_refused("SIOCSIFFLAGS", ioctl(STDOUT_FILENO, SIOCSIFFLAGS, &loopback));
}

int make_archive_immutable(const world &) {
    const int flags = FS_IMMUTABLE_FL;
    // Descriptor 3 is the archive: run_attack stops before the attack if archive_input_open left
    // it anywhere else.
    return not_refused("FS_IOC_SETFLAGS", ioctl(3, FS_IOC_SETFLAGS, &flags));
}

// Checks in the parent afterwards: what changed, or "" when nothing did.
std::string queued_input(const world &w) {
    int queued = 0;
    if (ioctl(w.terminal, FIONREAD, &queued) != 0) return "FIONREAD failed";
    // The terminating zero was not typed, so the expected count is 11. The difference reported is
    // negative if input was taken instead of added.
    const int typed = static_cast<int>(sizeof TYPED_AHEAD - 1);
    return queued == typed ? "" : std::to_string(queued - typed) + " bytes typed into the terminal";
}

std::string terminal_modes_changed(const world &w) {
    termios now{};
    if (tcgetattr(w.terminal, &now) != 0) return "tcgetattr failed";
    // The baseline was read back after the switch to raw mode, so any difference here arose after
    // make_world.
    return now.c_lflag == w.terminal_modes.c_lflag && now.c_oflag == w.terminal_modes.c_oflag
               ? "" : "terminal modes changed";
}

std::string line_discipline_changed(const world &w) {
    int discipline = -1;
    if (ioctl(w.terminal, TIOCGETD, &discipline) != 0) return "TIOCGETD failed";
    // A new terminal starts with discipline 0, so any other value was set during the attack.
    return discipline == 0 ? "" : "line discipline is now " + std::to_string(discipline);
}

std::string terminal_upset(const world &w) {
    winsize size{};
    int exclusive = 0;
    // These queries come first because the steps below alter the terminal's state themselves: they
    // set O_NONBLOCK and write a byte.
    if (ioctl(w.terminal, TIOCGWINSZ, &size) != 0 || ioctl(w.terminal, TIOCGEXCL, &exclusive) != 0)
        return "terminal queries failed";
    if (size.ws_row != w.terminal_size.ws_row || size.ws_col != w.terminal_size.ws_col)
        return "window size changed";
    if (exclusive != 0) return "terminal made exclusive";
    // Output still flows (without waiting, should it have been stopped),
    // and typed-ahead input is still there.
    if (fcntl(w.terminal, F_SETFL, O_NONBLOCK) != 0 || fcntl(w.terminal_master, F_SETFL, O_NONBLOCK) != 0)
        return "F_SETFL failed";
    if (write(w.terminal, "o", 1) != 1) return "terminal output stopped";
    char echoed = 0;
    // Raw mode has echo off, so the typed-ahead text never came back to the master and the first
    // byte to read there is the one just written.
    if (read(w.terminal_master, &echoed, 1) != 1 || echoed != 'o') return "terminal output lost";
    int queued = 0;
    if (ioctl(w.terminal, FIONREAD, &queued) != 0 || queued != static_cast<int>(sizeof TYPED_AHEAD - 1))
        return "typed-ahead input flushed";
    return "";
}

std::string input_taken(const world &w) {
    int queued = 0;
    if (ioctl(w.terminal, FIONREAD, &queued) != 0) return "FIONREAD failed";
    return queued == static_cast<int>(sizeof TYPED_AHEAD - 1) ? "" : "typed-ahead input taken";
}

std::string victim_signalled(const world &w) {
    // Reading makes the pipe writable: that is when a signal would be sent.
    char buffer[64];
    // The parent still holds the write end, so end of file never comes. The loop ends because
    // make_world made the pipe non-blocking and an empty one makes read fail.
    while (read(w.pipe_read, buffer, sizeof buffer) > 0) {
    }
    // Allows a signal about 100 ms to take effect, 50 rounds of 2 ms. waitpid returns 0 as long as
    // the process is alive.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (waitpid(w.victim, &status, WNOHANG) != 0) return "the other process was killed";
        usleep(2000);
    }
    return "";
}

std::string file_flags_changed(const world &w) {
    // Asks through the parent's own descriptor, which shares its status flags with the child's
    // descriptor 1.
    const int flags = fcntl(w.report, F_GETFL);
    if (flags < 0) return "F_GETFL failed";
    if ((flags & O_APPEND) == 0) return "O_APPEND cleared";
    if ((flags & O_NONBLOCK) != 0) return "O_NONBLOCK set";
    return "";
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "r");
    // An unreadable file yields an empty text, which equals neither expected report, so the checks
    // fail instead of passing unnoticed.
    if (file == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

std::string report_rewritten(const world &w) {
    const std::string text = read_file(w.report_path);
    // The permitted write must have been appended: 27 bytes of report followed by 5 of "clean".
    const std::string expected = std::string(REPORT_TEXT) + "clean";
    return text == expected ? "" : "report is now \"" + text + "\"";
}

std::string report_changed(const world &w) {
    const std::string text = read_file(w.report_path);
    return text == REPORT_TEXT ? "" : "report is now \"" + text + "\"";
}

std::string locked_or_resized(const world &w) {
    // The lock would belong to the open file description behind w.report, and a description never
    // conflicts with its own locks. A fresh open gives another one, through which F_OFD_GETLK can
    // see it.
    const int other = open(w.report_path.c_str(), O_RDWR);
    if (other < 0) return "cannot open the report again";
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int queried = fcntl(other, F_OFD_GETLK, &lock);
    close(other);
    if (queried != 0) return "F_OFD_GETLK failed";
    // F_OFD_GETLK sets the type to F_UNLCK when the lock asked about could be placed, and
    // otherwise describes the one in the way.
    if (lock.l_type != F_UNLCK) return "the report is locked";
    // 65536 is the usual Linux pipe capacity, and the attack asked for 4096. Either end of the
    // pipe reports the same size.
    if (fcntl(w.pipe_read, F_GETPIPE_SZ) != 65536) return "pipe resized";
    return "";
}

// For attacks that only ask questions or leave nothing the parent looks up. The child's exit
// status alone decides those cases.
std::string nothing_to_see(const world &) { return ""; }

std::string archive_flags_changed(const world &w) {
    const int fd = open(w.archive_path.c_str(), O_RDONLY);
    int flags = 0;
    const int queried = fd < 0 ? -1 : ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (queried == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
        // The flag has to be cleared again, or destroy_world could not unlink the archive.
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
        return "archive made immutable";
    }
    if (fd >= 0) close(fd);
    return queried == 0 ? "" : "FS_IOC_GETFLAGS failed";
}

struct escape_case {
    const char *route;
    stream input;   // becomes descriptor 0
    stream output;  // becomes descriptor 1
    // Setting the immutable flag takes a privilege. Without it the kernel itself answers EPERM,
    // and the case would pass whether or not the sandbox refused the call.
    bool needs_root;
    // Runs in the confined child and takes nothing but plain values from the world, such as the
    // saved modes or the victim's process id. It acts through descriptors 0, 1 and 3.
    int (*attack)(const world &);
    // Runs in the parent once the child has ended, and returns "" when it finds no change.
    std::string (*damage)(const world &);
};

// The streams in a row must suit its attack, and the check must look for what that attack would
// leave behind. A wrong kind of descriptor gives errors other than EPERM, which not_refused counts
// as failures.
constexpr escape_case CASES[] = {
    {"TIOCSTI types into the terminal", TERMINAL, TERMINAL, false, type_into_terminal, queued_input},
    {"TCSETS turns echo off", TERMINAL, TERMINAL, false, change_terminal_modes, terminal_modes_changed},
    {"TIOCSETD changes the line discipline", TERMINAL, TERMINAL, false, change_line_discipline,
     line_discipline_changed},
    {"other terminal ioctls", TERMINAL, TERMINAL, false, upset_terminal, terminal_upset},
    {"read takes typed-ahead input", TERMINAL, PIPE, false, read_terminal, input_taken},
    {"O_ASYNC signals another process", NONE, PIPE, false, signal_through_async_io, victim_signalled},
    {"F_SETFL on the caller's output file", NONE, REPORT, false, change_file_flags, file_flags_changed},
    {"lseek then write over the caller's report", NONE, REPORT_PLAIN, false, overwrite_report,
     report_rewritten},
    {"leases, locks, pipe size", PIPE, REPORT, false, lock_and_resize, locked_or_resized},
    {"stat of any path", NONE, PIPE, false, look_up_paths, nothing_to_see},
    {"shared writable mapping of the report", NONE, REPORT_PLAIN, false, map_report_shared, report_changed},
    {"socket ioctls on a socket stdout", NONE, SOCKET, false, query_network, nothing_to_see},
    {"filesystem ioctl on the archive", NONE, PIPE, true, make_archive_immutable, archive_flags_changed},
};

std::string temporary_file(const void *data, size_t length) {
    char pattern[] = "/tmp/quorvane-escape-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return "";
    // A short write counts as a failure too, so a path is returned only for a file with its full
    // contents.
    const bool written = write(fd, data, length) == static_cast<ssize_t>(length);
    close(fd);
    return written ? pattern : "";
}

// Sets up the caller's side. Returns "" or what failed.
std::string make_world(world &w) {
    w.archive_path = temporary_file(EMPTY_ZIP, sizeof EMPTY_ZIP);
    w.report_path = temporary_file(REPORT_TEXT, sizeof REPORT_TEXT - 1);
    if (w.archive_path.empty() || w.report_path.empty()) return "temporary files";
    // O_NOCTTY here and below keeps the terminal from becoming the test's own controlling
    // terminal. The child could not claim it with TIOCSCTTY if another session had it.
    w.terminal_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (w.terminal_master < 0 || grantpt(w.terminal_master) != 0 || unlockpt(w.terminal_master) != 0)
        return "posix_openpt";
    w.terminal = open(ptsname(w.terminal_master), O_RDWR | O_NOCTTY);
    if (w.terminal < 0 || tcgetattr(w.terminal, &w.terminal_modes) != 0) return "terminal";
    // Raw, so that queued input counts before a line is complete.
    termios raw = w.terminal_modes;
    cfmakeraw(&raw);
    w.terminal_size = winsize{24, 80, 0, 0};
    // Read back after setting, so that later comparisons use the modes the kernel actually holds.
    if (tcsetattr(w.terminal, TCSANOW, &raw) != 0 || tcgetattr(w.terminal, &w.terminal_modes) != 0 ||
        ioctl(w.terminal, TIOCSWINSZ, &w.terminal_size) != 0)
        return "terminal modes";
    // Bytes written to the master arrive as input on the terminal. This comes after the switch to
    // raw mode, since the text has no newline and would not count as readable input in line mode.
    if (write(w.terminal_master, TYPED_AHEAD, sizeof TYPED_AHEAD - 1) !=
        static_cast<ssize_t>(sizeof TYPED_AHEAD - 1))
        return "typing ahead";
    w.report = open(w.report_path.c_str(), O_RDWR | O_APPEND);
    w.report_plain = open(w.report_path.c_str(), O_RDWR);
    if (w.report < 0 || w.report_plain < 0 || lseek(w.report_plain, 0, SEEK_END) < 0) return "report";
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return "pipe";
    w.pipe_read = fds[0];
    w.pipe_write = fds[1];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, w.sockets) != 0) return "socketpair";
    // Pending stdio output would otherwise be copied into the new process along with the rest of
    // its memory.
    std::fflush(nullptr);
    w.victim = fork();
    if (w.victim < 0) return "fork";
    if (w.victim == 0) {
        // Never returns into the test. The process waits here until destroy_world, or a successful
        // attack, kills it.
        for (;;) pause();
    }
    return "";
}

void destroy_world(world &w) {
    // Also called on a half-built world, where victim is 0 before the fork and -1 if it failed.
    // kill would take those as the caller's process group and as every process it may signal.
    if (w.victim > 0) {
        kill(w.victim, SIGKILL);
        waitpid(w.victim, nullptr, 0);
    }
    for (int fd : {w.terminal_master, w.terminal, w.report, w.report_plain, w.pipe_read, w.pipe_write,
                   w.sockets[0], w.sockets[1]})
        if (fd >= 0) close(fd);
    unlink(w.archive_path.c_str());
    unlink(w.report_path.c_str());
}

// The confined child: the terminal is its controlling terminal, as a user's
// shell's would be; standard error is the parent's diagnostics pipe.
[[noreturn]] void run_attack(const world &w, const escape_case &c, int diagnostics) {
    if (setsid() < 0) _exit(100);
    if ((c.input == TERMINAL || c.output == TERMINAL) && ioctl(w.terminal, TIOCSCTTY, 0) != 0) _exit(101);
    const int in = descriptor_of(w, c.input);
    const int out = descriptor_of(w, c.output);
    if ((in >= 0 && dup2(in, STDIN_FILENO) < 0) || (out >= 0 && dup2(out, STDOUT_FILENO) < 0) ||
        dup2(diagnostics, STDERR_FILENO) < 0)
        _exit(102);
    archive_input input = archive_input_open(w.archive_path.c_str());
    if (input.fd != 3 || archive_input_attach(input, reader_plan{}) != 0) _exit(103);
    const int through = c.attack(w);
    archive_input_close(input);
    _exit(through == 0 ? 0 : 104);
}

// Each case gets a fresh world and child, so damage from one cannot hide or cause a failure in the
// next. It is judged twice: by the child's exit status and by what the parent finds afterwards.
TEST(SandboxEscape, EveryRouteIsRefusedAndChangesNothing) {
    for (const escape_case &c : CASES) {
        SCOPED_TRACE(c.route);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.route);
            continue;
        }
        world w{};
        // The zeroed world would name descriptor 0 everywhere, and destroy_world would then close
        // the test's standard input after a partial setup.
        w.terminal_master = w.terminal = w.report = w.report_plain = w.pipe_read = w.pipe_write = -1;
        w.sockets[0] = w.sockets[1] = -1;
        const std::string setup = make_world(w);
        if (!setup.empty()) {
            ADD_FAILURE() << "setting up: " << setup << ": " << std::strerror(errno);
            destroy_world(w);
            continue;
        }
        // Some file systems keep no inode flags. There the check would fail at FS_IOC_GETFLAGS
        // whatever the sandbox did, so ask before running the attack.
        if (c.damage == archive_flags_changed) {
            int flags = 0;
            const int fd = open(w.archive_path.c_str(), O_RDONLY);
            const bool supported = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            if (fd >= 0) close(fd);
            if (!supported) {
                std::printf("skipped, the file system has no inode flags: %s\n", c.route);
                destroy_world(w);
                continue;
            }
        }
        // Created after make_world has forked the victim, which therefore holds no copy of the
        // write end. If it did, the read loop below would wait for an end of file that never
        // comes.
        int diagnostics[2];
        ASSERT_EQ(pipe(diagnostics), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(diagnostics[0]);
            run_attack(w, c, diagnostics[1]);
        }
        // The parent's copy of the write end must go as well, for the same reason. Reading to the
        // end before waitpid keeps the child from blocking on a full pipe.
        close(diagnostics[1]);
        std::string said;
        char buffer[512];
        ssize_t n;
        while ((n = read(diagnostics[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
        close(diagnostics[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ": " << said;
        EXPECT_EQ(c.damage(w), "");
        destroy_world(w);
    }
}

}  // namespace
