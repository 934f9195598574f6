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

archive_input fail(int fd) {
    if (fd >= 0) close(fd);
    return archive_input{nullptr, -1, 0, {}};
}

archive_file_stamp stamp_of(const struct stat &st) {
    return archive_file_stamp{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                              static_cast<long long>(st.st_size),   static_cast<long long>(st.st_mtim.tv_sec),
                              static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                              static_cast<long long>(st.st_ctim.tv_nsec)};
}

bool same_stamp(const archive_file_stamp &a, const archive_file_stamp &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_seconds == b.modified_seconds && a.modified_nanoseconds == b.modified_nanoseconds &&
           a.changed_seconds == b.changed_seconds && a.changed_nanoseconds == b.changed_nanoseconds;
}

// Sets a ZIP format option to a file offset.
int set_offset_option(archive *reader, const char *option, long long offset) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", offset);
    return archive_read_set_format_option(reader, "zip", option, text);
}

int set_plan_options(archive *reader, const reader_plan &plan) {
    if (plan.formats == READER_RAR && plan.headers_only)
        return archive_read_set_format_option(reader, "rar", "headers-only", "1") == ARCHIVE_OK ? ARCHIVE_OK
                                                                                               : ARCHIVE_FATAL;
    if (plan.formats != READER_ZIP) return ARCHIVE_OK;
    if (set_offset_option(reader, "end-record", plan.end_record) != ARCHIVE_OK ||
        set_offset_option(reader, "central-directory", plan.central_directory) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    if (plan.central_record >= 0 && set_offset_option(reader, "central-record-only", plan.central_record) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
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

struct archive *archive_reader_new(int formats) {
    archive *reader = archive_read_new();
    if (reader == nullptr) return nullptr;
    archive_read_support_filter_none(reader);
    switch (formats) {
    case READER_ZIP:
        // Never the streaming reader: it would walk local headers from
        // wherever it finds the first one.
        archive_read_support_format_zip_seekable(reader);
        break;
    case READER_RAR:
        archive_read_support_format_rar(reader);
        break;
    case READER_RAR5:
        archive_read_support_format_rar5(reader);
        break;
    default:
        archive_read_support_format_zip(reader);
        archive_read_support_format_rar(reader);
        archive_read_support_format_rar5(reader);
        break;
    }
    return reader;
}

int archive_reader_open(int fd, long long size, const reader_plan &plan, struct archive **reader) {
    *reader = archive_reader_new(plan.formats);
    if (*reader == nullptr) return ARCHIVE_FATAL;
    // The file as it was opened; the confined process may not look again.
    struct stat st {};
    st.st_size = static_cast<off_t>(size);
    if (set_plan_options(*reader, plan) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return plan.bytes != nullptr ? read_window_attach_bytes(*reader, fd, st, plan.bytes)
                                 : read_window_attach(*reader, fd, st);
}

archive_input archive_input_open(const char *path) {
    sweep_inherited_descriptors();
    // Loaded now, while files can still be opened; "C" stays if it is missing.
    std::setlocale(LC_CTYPE, NAME_LOCALE);

    // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fputs("archive open failed\n", stderr);
        return fail(-1);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
        std::fputs("archive is not a regular file\n", stderr);
        return fail(fd);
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
        return fail(fd);
    }
    return archive_input{nullptr, fd, static_cast<long long>(st.st_size), stamp_of(st)};
}

int archive_input_attach(archive_input &input, const reader_plan &plan) {
    archive *reader = nullptr;
    if (archive_reader_open(input.fd, input.size, plan, &reader) == ARCHIVE_OK) {
        input.reader = reader;
        return 0;
    }
    if (reader == nullptr)
        report_failure_text("archive open failed", "No memory");
    else
        report_archive_error("archive open failed", reader);
    archive_read_free(reader);
    return -1;
}

struct archive *archive_input_entry_reader(const archive_input &input, const reader_plan &plan, const char *what) {
    archive *reader = nullptr;
    if (archive_reader_open(input.fd, input.size, plan, &reader) == ARCHIVE_OK) return reader;
    if (reader == nullptr)
        report_failure_text(what, "No memory");
    else
        report_archive_error(what, reader);
    archive_read_free(reader);
    return nullptr;
}

bool archive_input_unchanged(const archive_input &input) {
    // The C library's fstat asks newfstatat, which the filter refuses; the
    // kernel's fstat fills the same struct stat on x86-64.
    struct stat st {};
    return syscall(SYS_fstat, input.fd, &st) == 0 && same_stamp(stamp_of(st), input.stamp);
}

void archive_input_close(archive_input &input) {
    if (input.reader != nullptr) archive_read_free(input.reader);
    if (input.fd >= 0) close(input.fd);
    input = archive_input{nullptr, -1, 0, {}};
}
