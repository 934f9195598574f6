// The archive reader's view of the archive file: read with pread through a
// window that keeps the last block, so that a seek landing in it costs no
// system call and no re-read (the ZIP reader seeks to every local header).
// Reads start at READ_BLOCK_SIZE, double while the reader goes on where the
// last read ended, up to MAX_READ_BLOCK_SIZE, and fall back after a jump.
//
// read_window_attach hands the window to a reader as its read, skip, seek
// and close callbacks; the read_window_* functions below are those callbacks'
// answers, without a reader, for whoever wants to drive the window directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct archive;
struct stat;

constexpr int READ_BLOCK_SIZE = 10240;
constexpr size_t MAX_READ_BLOCK_SIZE = 262144;

struct read_window {
    int fd;
    int64_t file_size;      // as the caller's fstat saw it
    char *buffer;           // MAX_READ_BLOCK_SIZE bytes
    int64_t buffer_offset;  // file offset of buffer[0]
    size_t buffer_length;   // bytes of the buffer that hold file data
    int64_t position;       // where the next read starts
    size_t block_size;      // length of the next read from the file
    // The buffer holds the whole file (file_size bytes), the caller's: the
    // file is not read again, and the window does not free the buffer.
    bool whole;
};

// A window over `fd`, whose size is `file_size`, positioned at its start,
// reading into `buffer` (MAX_READ_BLOCK_SIZE bytes, the caller's).
read_window read_window_over(int fd, int64_t file_size, char *buffer);

// The same with a buffer of its own, both allocated. Returns nullptr when
// there is no memory for them.
read_window *read_window_new(int fd, int64_t file_size);

// Frees a window from read_window_new and its buffer; the descriptor stays open.
void read_window_free(read_window *window);

// The bytes from the current position on: sets *data and returns their
// number (0 at the end of the file) and moves the position past them; or
// returns -1 with errno set when the file cannot be read.
ssize_t read_window_read(read_window &window, const void **data);

// Moves the position `request` bytes on and returns `request` when that
// stays within the file; otherwise moves nothing and returns 0.
int64_t read_window_skip(read_window &window, int64_t request);

// Moves the position to `offset` from the start (SEEK_SET), the position
// (SEEK_CUR) or the file size (SEEK_END) and returns it; returns -1 and
// moves nothing when `whence` is none of these or the target is negative or
// beyond int64_t.
int64_t read_window_seek(read_window &window, int64_t offset, int whence);

// Attaches `reader`, which has its formats enabled, to the open file `fd`
// described by `st` through a new window, as archive_read_open_fd would
// attach it (the same error texts), and opens it. Returns
// archive_read_open1's result; the reader owns the window from here on and
// frees it when it is closed or freed. The descriptor stays the caller's.
int read_window_attach(struct archive *reader, int fd, const struct stat &st);

// The same over `bytes`, the whole file as read before (st.st_size bytes),
// which stay the caller's and must outlive the reader: the reader reads
// those bytes and never the file, so what it reads is what was read then.
int read_window_attach_bytes(struct archive *reader, int fd, const struct stat &st, const char *bytes);
