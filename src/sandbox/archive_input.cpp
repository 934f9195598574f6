#include "sandbox/archive_input.h"

#include "sandbox/read_window.h"
#include "sandbox/syscall_filter.h"

#include <archive.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>

namespace {

constexpr long SYS_CLOSE_RANGE = 436;
constexpr unsigned FIRST_SWEPT_FD = 3;
constexpr long FALLBACK_SWEEP_CEILING = 4096;

constexpr rlim_t ADDRESS_SPACE_LIMIT = 536870912;  // 512 MiB
constexpr rlim_t CPU_TIME_LIMIT = 75;              // seconds
constexpr rlim_t CORE_FILE_LIMIT = 0;
constexpr rlim_t OPEN_FILES_LIMIT = 8;

// Names are handed out as UTF-8 whatever the environment says.
constexpr char NAME_LOCALE[] = "C.UTF-8";
constexpr char DEFAULT_ZONE[] = ":/etc/localtime";
constexpr char NO_ERROR_TEXT[] = "no details from the archive reader";

// Standard output's buffer, given before confinement: left to itself, stdio
// would size it on the first write by inspecting descriptor 1 (fstat, and a
// terminal query for character devices), which the confined process may not.
constexpr size_t STDOUT_BUFFER_SIZE = 65536;

// Line-buffered on a terminal, fully buffered otherwise, as stdio would
// choose. Without memory for a buffer the stream goes unbuffered, which
// needs none. The buffer lives as long as the stream, to the process's end.
void set_stdout_buffer() {
    const int mode = isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
    char *buffer = static_cast<char *>(std::malloc(STDOUT_BUFFER_SIZE));
    if (buffer == nullptr || std::setvbuf(stdout, buffer, mode, STDOUT_BUFFER_SIZE) != 0) {
        std::free(buffer);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
}

void sweep_inherited_descriptors() {
    if (syscall(SYS_CLOSE_RANGE, FIRST_SWEPT_FD, 4294967295U, 0U) == 0) return;
    long ceiling = sysconf(_SC_OPEN_MAX);
    if (static_cast<unsigned long>(ceiling) > static_cast<unsigned long>(FALLBACK_SWEEP_CEILING))
        ceiling = FALLBACK_SWEEP_CEILING;
    for (long fd = FIRST_SWEPT_FD; fd < ceiling; ++fd) close(static_cast<int>(fd));
}

int set_limit(int resource, rlim_t value) {
    const rlimit limit{value, value};
    return setrlimit(resource, &limit);
}

// Each step must succeed; the steps already taken stay in force either way.
int confine_process() {
#ifndef QUORVANE_SANITIZER_BUILD_NO_AS_LIMIT
    if (set_limit(RLIMIT_AS, ADDRESS_SPACE_LIMIT) != 0) return -1;
#endif
    if (set_limit(RLIMIT_CPU, CPU_TIME_LIMIT) != 0) return -1;
    if (set_limit(RLIMIT_CORE, CORE_FILE_LIMIT) != 0) return -1;
    if (set_limit(RLIMIT_NOFILE, OPEN_FILES_LIMIT) != 0) return -1;
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return install_syscall_filter();
}

archive_input fail(archive *reader, int fd) {
    if (fd >= 0) close(fd);
    archive_read_free(reader);
    return archive_input{nullptr, -1, 0};
}

}  // namespace

const char *archive_error_text(struct archive *reader) {
    const char *text = archive_error_string(reader);
    return text != nullptr ? text : NO_ERROR_TEXT;
}

void report_archive_error(const char *what, struct archive *reader) {
    const char *text = archive_error_text(reader);
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n') --length;
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(length), text);
}

void report_failure_text(const char *what, const char *text) {
    std::fprintf(stderr, "%s: %s\n", what, text);
}

struct archive *archive_reader_new() {
    archive *reader = archive_read_new();
    if (reader == nullptr) return nullptr;
    archive_read_support_filter_none(reader);
    archive_read_support_format_zip(reader);
    archive_read_support_format_rar(reader);
    archive_read_support_format_rar5(reader);
    return reader;
}

archive_input archive_input_open(const char *path) {
    sweep_inherited_descriptors();
    // Loaded now, while files can still be opened; "C" stays if it is missing.
    std::setlocale(LC_CTYPE, NAME_LOCALE);

    archive *reader = archive_reader_new();
    if (reader == nullptr) return archive_input{nullptr, -1, 0};

    // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fputs("archive open failed\n", stderr);
        return fail(reader, -1);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
        std::fputs("archive is not a regular file\n", stderr);
        return fail(reader, fd);
    }
    // The readers convert every entry's DOS time with local-time functions.
    // Unset, TZ makes the C library look at the default zone file again on
    // every call; naming that same file makes it load once, here, while it
    // can still be opened, and never look again.
    // A failed setenv (no memory) leaves the lookups as they were.
    if (std::getenv("TZ") == nullptr) static_cast<void>(setenv("TZ", DEFAULT_ZONE, 0));
    tzset();
    set_stdout_buffer();
    if (confine_process() != 0) {
        std::fputs("archive sandbox unavailable\n", stderr);
        return fail(reader, fd);
    }
    if (read_window_attach(reader, fd, st) != ARCHIVE_OK) {
        report_archive_error("archive open failed", reader);
        return fail(reader, fd);
    }
    return archive_input{reader, fd, static_cast<long long>(st.st_size)};
}

struct archive *archive_input_entry_reader(const archive_input &input, long long central_offset, const char *what) {
    archive *reader = archive_reader_new();
    if (reader == nullptr) {
        report_failure_text(what, "No memory");
        return nullptr;
    }
    char offset[24];
    std::snprintf(offset, sizeof offset, "%lld", central_offset);
    // The file as it was opened; the confined process may not look again.
    struct stat st {};
    st.st_size = static_cast<off_t>(input.size);
    if (archive_read_set_format_option(reader, "zip", "central-record-only", offset) != ARCHIVE_OK ||
        read_window_attach(reader, input.fd, st) != ARCHIVE_OK) {
        report_archive_error(what, reader);
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

void archive_input_close(archive_input &input) {
    if (input.reader != nullptr) archive_read_free(input.reader);
    if (input.fd >= 0) close(input.fd);
    input = archive_input{nullptr, -1, 0};
}
