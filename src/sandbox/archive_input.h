// The archive input: one archive file opened read-only into a process that
// confines itself before the archive library reads a single byte.
#pragma once

struct archive;

// Reader and descriptor both set, or the empty input (nullptr, -1, 0).
struct archive_input {
    struct archive *reader;
    int fd;
    long long size;  // the file's size when it was opened
};

// A new reader of the ZIP, RAR and RAR5 formats, with no filter; not yet
// attached to a file. nullptr when there is no memory for it.
struct archive *archive_reader_new();

// Sweeps inherited descriptors, creates the reader (ZIP, RAR, RAR5; no
// filter), opens `path`, checks it is a regular file, confines the process
// for good and attaches the reader through a read window
// (sandbox/read_window.h). On failure, writes its message (if any) to
// standard error, releases everything and returns the empty pair.
archive_input archive_input_open(const char *path);

// A second reader over `input`'s file that reads the ZIP archive's one entry
// whose central record starts at `central_offset`, and no other. On failure
// writes "<what>: <text>\n" and returns nullptr; the caller frees the reader
// with archive_read_free before it closes `input`.
struct archive *archive_input_entry_reader(const archive_input &input, long long central_offset, const char *what);

// Frees the reader, then closes the descriptor; leaves `input` empty.
void archive_input_close(archive_input &input);

// The reader's current error text, or a fixed text when it holds none.
const char *archive_error_text(struct archive *reader);

// Writes "<what>: <error text>\n" to standard error as one line: a line
// break that ends the reader's own text is left out.
void report_archive_error(const char *what, struct archive *reader);

// Writes "<what>: <text>\n" to standard error, for a fixed text of ours.
void report_failure_text(const char *what, const char *text);
