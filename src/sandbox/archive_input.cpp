#include "sandbox/archive_input.h"

#include "sandbox/syscall_filter.h"

#include <archive.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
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
constexpr char NO_ERROR_TEXT[] = "no details from the archive reader";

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
    return archive_input{nullptr, -1};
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

archive_input archive_input_open(const char *path) {
    sweep_inherited_descriptors();
    // Loaded now, while files can still be opened; "C" stays if it is missing.
    std::setlocale(LC_CTYPE, NAME_LOCALE);

    archive *reader = archive_read_new();
    if (reader == nullptr) return archive_input{nullptr, -1};
    archive_read_support_filter_none(reader);
    archive_read_support_format_zip(reader);
    archive_read_support_format_rar(reader);
    archive_read_support_format_rar5(reader);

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
    if (confine_process() != 0) {
        std::fputs("archive sandbox unavailable\n", stderr);
        return fail(reader, fd);
    }
    if (archive_read_open_fd(reader, fd, READ_BLOCK_SIZE) != ARCHIVE_OK) {
        report_archive_error("archive open failed", reader);
        return fail(reader, fd);
    }
    return archive_input{reader, fd};
}

void archive_input_close(archive_input &input) {
    if (input.reader != nullptr) archive_read_free(input.reader);
    if (input.fd >= 0) close(input.fd);
    input = archive_input{nullptr, -1};
}
