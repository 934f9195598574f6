/*
 * Gives libarchive its input from a descriptor by pread at a position kept in the window, so the
 * descriptor's own file offset is neither used nor moved. Skips and seeks only change that
 * position; the next read decides whether the buffer already covers it or a new block must be
 * fetched. An attached window either has a malloc'ed buffer filled block by block or borrows the
 * whole file's bytes, and the whole flag decides both whether pread is called and who frees the
 * buffer. The close callback ends the window's life.
 */
#include "sandbox/read_window.h"

#include <archive.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t FIRST_READ_BLOCK_SIZE = static_cast<size_t>(READ_BLOCK_SIZE);
// A block of zero bytes would make pread return 0, which the reader takes for the end of the file.
static_assert(READ_BLOCK_SIZE > 0, "reads make progress");
static_assert(FIRST_READ_BLOCK_SIZE <= MAX_READ_BLOCK_SIZE, "the first read fits the window");
static_assert(MAX_READ_BLOCK_SIZE <= 1073741824, "a block is far from the limits of ssize_t and int64_t");

// The callbacks the reader calls, over the functions below.
la_ssize_t window_read_callback(struct archive *reader, void *data, const void **buffer) {
    read_window *window = static_cast<read_window *>(data);
    const ssize_t n = read_window_read(*window, buffer);
    // errno is still pread's here, because read_window_read returns -1 straight after the failed
    // call.
    if (n < 0) archive_set_error(reader, errno, "Error reading fd %d", window->fd);
    return n;
}

// A skip past the end of the file is left to the reader, which reads up to
// the end and reports the truncation.
la_int64_t window_skip_callback(struct archive *, void *data, la_int64_t request) {
    return read_window_skip(*static_cast<read_window *>(data), request);
}

la_int64_t window_seek_callback(struct archive *reader, void *data, la_int64_t offset, int whence) {
    read_window *window = static_cast<read_window *>(data);
    const int64_t target = read_window_seek(*window, offset, whence);
    if (target < 0) {
        // read_window_seek does not set errno, so the error code is given here.
        archive_set_error(reader, EINVAL, "Error seeking in a file descriptor(%d)", window->fd);
        return ARCHIVE_FATAL;
    }
    return target;
}

int window_close_callback(struct archive *, void *data) {
    read_window_free(static_cast<read_window *>(data));
    return ARCHIVE_OK;
}

}  // namespace

// With buffer_length 0 the first read can neither hit the buffer nor count as onward, so it
// fetches FIRST_READ_BLOCK_SIZE bytes at position 0.
read_window read_window_over(int fd, int64_t file_size, char *buffer) {
    return read_window{fd, file_size, buffer, 0, 0, 0, FIRST_READ_BLOCK_SIZE, false};
}

read_window *read_window_new(int fd, int64_t file_size) {
    read_window *window = static_cast<read_window *>(std::malloc(sizeof(read_window)));
    char *buffer = static_cast<char *>(std::malloc(MAX_READ_BLOCK_SIZE));
    // Either allocation may have succeeded alone; free accepts nullptr, so both are released
    // without asking which.
    if (window == nullptr || buffer == nullptr) {
        std::free(window);
        std::free(buffer);
        return nullptr;
    }
    *window = read_window_over(fd, file_size, buffer);
    return window;
}

void read_window_free(read_window *window) {
    if (window == nullptr) return;
    if (!window->whole) std::free(window->buffer);
    std::free(window);
}

ssize_t read_window_read(read_window &window, const void **data) {
    // Within the buffer: what it holds from the position on, without a read.
    const int64_t buffer_end = window.buffer_offset + static_cast<int64_t>(window.buffer_length);
    if (window.position >= window.buffer_offset && window.position < buffer_end) {
        // With 10240 bytes held from offset 0 and the position at 100, skip is 100, 10140 bytes
        // are returned and the position becomes 10240.
        const size_t skip = static_cast<size_t>(window.position - window.buffer_offset);
        *data = window.buffer + skip;
        window.position = buffer_end;
        return static_cast<ssize_t>(window.buffer_length - skip);
    }
    // Past the whole file's bytes: its end.
    if (window.whole) {
        *data = window.buffer;
        return 0;
    }
    // Onward: the position follows the buffer by less than a block.
    const bool onward = window.buffer_length > 0 && window.position >= buffer_end &&
                        window.position - buffer_end < static_cast<int64_t>(window.block_size);
    // Sequential reads grow 10240, 20480, 40960, 81920, 163840 and then 262144, since doubling
    // 163840 would overrun the buffer. A short gap left by a skip does not reset the size.
    if (!onward)
        window.block_size = FIRST_READ_BLOCK_SIZE;
    else if (window.block_size <= MAX_READ_BLOCK_SIZE / 2)
        window.block_size *= 2;
    else
        window.block_size = MAX_READ_BLOCK_SIZE;
    *data = window.buffer;
    for (;;) {
        const ssize_t n = pread(window.fd, window.buffer, window.block_size, window.position);
        // The position has not moved yet, so an interrupted read is repeated at the same place.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The buffer's contents are not relied on after a failure: length 0 keeps later reads
            // from serving them, and the unchanged position lets the same read be tried again.
            window.buffer_length = 0;
            return -1;
        }
        // Must come before the position advances, or the buffer would be recorded as starting
        // where it ends.
        window.buffer_offset = window.position;
        window.buffer_length = static_cast<size_t>(n);
        window.position += n;
        return n;
    }
}

int64_t read_window_skip(read_window &window, int64_t request) {
    // Compares with the bytes left instead of adding, which could overflow. At position 90 of 100,
    // a request of 10 is granted and one of 11 is not.
    if (request <= 0 || window.position > window.file_size ||
        request > window.file_size - window.position)
        return 0;
    window.position += request;
    return request;
}

int64_t read_window_seek(read_window &window, int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = window.position;
    if (whence == SEEK_END) base = window.file_size;
    int64_t target = 0;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
        __builtin_add_overflow(base, offset, &target) || target < 0)
        return -1;
    // Written only after every check has passed. A target past the end is accepted, and the next
    // read there returns 0.
    window.position = target;
    return target;
}

namespace {

int attach(struct archive *reader, read_window *window, const struct stat &st) {
    // Names the archive file itself by device and inode, so that an extraction does not write over
    // it.
    archive_read_extract_set_skip_file(reader, static_cast<la_int64_t>(st.st_dev),
                                       static_cast<la_int64_t>(st.st_ino));
    archive_read_set_read_callback(reader, window_read_callback);
    archive_read_set_skip_callback(reader, window_skip_callback);
    archive_read_set_seek_callback(reader, window_seek_callback);
    archive_read_set_close_callback(reader, window_close_callback);
    archive_read_set_callback_data(reader, window);
    // Comes last because opening already reads through the callbacks and data set above.
    return archive_read_open1(reader);
}

}  // namespace

int read_window_attach(struct archive *reader, int fd, const struct stat &st) {
    archive_clear_error(reader);
    read_window *window = read_window_new(fd, st.st_size);
    if (window == nullptr) {
        archive_set_error(reader, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    return attach(reader, window, st);
}

int read_window_attach_bytes(struct archive *reader, int fd, const struct stat &st, const char *bytes) {
    archive_clear_error(reader);
    // Only the struct is allocated. Its buffer counts as filled with st_size bytes from offset 0,
    // so a read inside the file returns all the rest at once, and fd serves only for error texts.
    read_window *window = static_cast<read_window *>(std::malloc(sizeof(read_window)));
    if (window == nullptr) {
        archive_set_error(reader, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    // The reader only reads the buffer; it is never written through the window.
    *window = read_window{fd, st.st_size, const_cast<char *>(bytes), 0, static_cast<size_t>(st.st_size), 0,
                          FIRST_READ_BLOCK_SIZE, true};
    return attach(reader, window, st);
}
