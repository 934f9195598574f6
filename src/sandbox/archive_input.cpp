#include "sandbox/archive_input.h"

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

// Reads grow from READ_BLOCK_SIZE while the reader goes on where the last
// read ended, up to this size, and fall back to READ_BLOCK_SIZE after a jump.
constexpr size_t FIRST_READ_BLOCK_SIZE = static_cast<size_t>(READ_BLOCK_SIZE);
constexpr size_t MAX_READ_BLOCK_SIZE = 262144;
static_assert(FIRST_READ_BLOCK_SIZE <= MAX_READ_BLOCK_SIZE, "the first read fits the window");

// The reader's view of the archive file, read through a window that keeps
// the last block: a seek that lands in it costs no system call and no
// re-read, which is what the ZIP reader does before every local header.
struct archive_source {
    int fd;
    int64_t file_size;      // as fstat saw it before confinement
    char *window;           // MAX_READ_BLOCK_SIZE bytes
    int64_t window_offset;  // file offset of window[0]
    size_t window_length;   // bytes of the window that hold file data
    int64_t position;       // where the next read starts
    size_t block_size;      // length of the next read from the file
};

la_ssize_t source_read(struct archive *reader, void *data, const void **buffer) {
    archive_source *source = static_cast<archive_source *>(data);
    const int64_t window_end = source->window_offset + static_cast<int64_t>(source->window_length);
    if (source->position >= source->window_offset && source->position < window_end) {
        const size_t skip = static_cast<size_t>(source->position - source->window_offset);
        *buffer = source->window + skip;
        source->position = window_end;
        return static_cast<la_ssize_t>(source->window_length - skip);
    }
    const bool onward = source->window_length > 0 && source->position >= window_end &&
                        source->position - window_end < static_cast<int64_t>(source->block_size);
    if (!onward)
        source->block_size = FIRST_READ_BLOCK_SIZE;
    else if (source->block_size <= MAX_READ_BLOCK_SIZE / 2)
        source->block_size *= 2;
    else
        source->block_size = MAX_READ_BLOCK_SIZE;
    *buffer = source->window;
    for (;;) {
        const ssize_t n = pread(source->fd, source->window, source->block_size, source->position);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(reader, errno, "Error reading fd %d", source->fd);
            source->window_length = 0;
            return -1;
        }
        source->window_offset = source->position;
        source->window_length = static_cast<size_t>(n);
        source->position += n;
        return n;
    }
}

// Skips within the file without reading; a skip past its end is left to
// the reader, which reads up to the end and reports the truncation.
la_int64_t source_skip(struct archive *, void *data, la_int64_t request) {
    archive_source *source = static_cast<archive_source *>(data);
    if (request <= 0 || source->position > source->file_size ||
        request > source->file_size - source->position)
        return 0;
    source->position += request;
    return request;
}

la_int64_t source_seek(struct archive *reader, void *data, la_int64_t offset, int whence) {
    archive_source *source = static_cast<archive_source *>(data);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = source->position;
    if (whence == SEEK_END) base = source->file_size;
    int64_t target = 0;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
        __builtin_add_overflow(base, offset, &target) || target < 0) {
        archive_set_error(reader, EINVAL, "Error seeking in a file descriptor(%d)", source->fd);
        return ARCHIVE_FATAL;
    }
    source->position = target;
    return target;
}

int source_close(struct archive *, void *data) {
    archive_source *source = static_cast<archive_source *>(data);
    std::free(source->window);
    std::free(source);
    return ARCHIVE_OK;
}

// Attaches the reader to the open archive file, as archive_read_open_fd
// does, through the window above.
int open_reader(archive *reader, int fd, const struct stat &st) {
    archive_clear_error(reader);
    archive_source *source = static_cast<archive_source *>(std::calloc(1, sizeof(archive_source)));
    char *window = static_cast<char *>(std::malloc(MAX_READ_BLOCK_SIZE));
    if (source == nullptr || window == nullptr) {
        archive_set_error(reader, ENOMEM, "No memory");
        std::free(source);
        std::free(window);
        return ARCHIVE_FATAL;
    }
    *source = archive_source{fd, st.st_size, window, 0, 0, 0, FIRST_READ_BLOCK_SIZE};
    archive_read_extract_set_skip_file(reader, static_cast<la_int64_t>(st.st_dev),
                                       static_cast<la_int64_t>(st.st_ino));
    archive_read_set_read_callback(reader, source_read);
    archive_read_set_skip_callback(reader, source_skip);
    archive_read_set_seek_callback(reader, source_seek);
    archive_read_set_close_callback(reader, source_close);
    archive_read_set_callback_data(reader, source);
    return archive_read_open1(reader);
}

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
    if (open_reader(reader, fd, st) != ARCHIVE_OK) {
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
