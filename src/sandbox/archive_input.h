// The archive input: one archive file opened read-only into a process that
// confines itself before the archive library reads a single byte.
#pragma once

struct archive;

// What fstat said of the archive file when it was opened, compared again
// after the last read: a file rewritten in between is not one reading.
struct archive_file_stamp {
    unsigned long long device;
    unsigned long long inode;
    long long size;
    long long modified_seconds, modified_nanoseconds;
    long long changed_seconds, changed_nanoseconds;
};

// The descriptor of the opened file, and the reader once attached
// (archive_input_attach); the empty input has fd -1 and no reader.
struct archive_input {
    struct archive *reader;
    int fd;
    long long size;  // the file's size when it was opened
    archive_file_stamp stamp;
};

// Which of the archive reader's formats read the file, and where: what the
// layout check of the file's bytes found, so that the reader reads only what
// the check saw.
constexpr int READER_ALL_FORMATS = 0;  // ZIP (streaming and seekable), RAR, RAR5: the reader recognises
constexpr int READER_ZIP = 1;          // the seekable ZIP reader alone, from the records below
constexpr int READER_RAR = 2;          // RAR up to version 4
constexpr int READER_RAR5 = 3;

struct reader_plan {
    int formats = READER_ALL_FORMATS;
    long long end_record = -1;         // READER_ZIP: the end of central directory record
    long long central_directory = -1;  // READER_ZIP: the first central record
    long long central_record = -1;     // READER_ZIP: read only the entry of this central record, or -1
    // READER_RAR: the caller reads headers and no entry's data (a listing),
    // so skipping a file of a solid archive need not decode it.
    bool headers_only = false;
    // The whole file as the check read it (`size` bytes), or nullptr: the
    // reader then reads these bytes and not the file again. The caller's,
    // and kept until the reader is freed.
    const char *bytes = nullptr;
};

// A new reader of the formats `formats` names, with no filter; not yet
// attached to a file. nullptr when there is no memory for it.
struct archive *archive_reader_new(int formats = READER_ALL_FORMATS);

// The same, with the options `plan` gives, attached to the file `fd` of
// `size` bytes (or to plan.bytes) through a read window
// (sandbox/read_window.h) and opened: archive_read_open1's result. *reader
// is the new reader (nullptr when there is no memory for one), the caller's
// to free whatever the result.
int archive_reader_open(int fd, long long size, const reader_plan &plan, struct archive **reader);

// Sweeps inherited descriptors, opens `path`, checks it is a regular file
// and confines the process for good. No reader yet: archive_input_attach
// makes it. On failure, writes its message to standard error, releases
// everything and returns the empty input.
archive_input archive_input_open(const char *path);

// Makes the input's reader as `plan` says and opens it over the file. On
// failure writes "archive open failed: <text>\n" and returns -1.
int archive_input_attach(archive_input &input, const reader_plan &plan);

// A second reader over `input`'s file, as `plan` says (for the ZIP archive's
// one entry of plan.central_record). On failure writes "<what>: <text>\n"
// and returns nullptr; the caller frees the reader with archive_read_free
// before it closes `input`.
struct archive *archive_input_entry_reader(const archive_input &input, const reader_plan &plan, const char *what);

// Whether the file still is what fstat said when it was opened: the same
// file (device and inode), size, modification and change times.
bool archive_input_unchanged(const archive_input &input);

constexpr char ARCHIVE_CHANGED_TEXT[] = "archive changed while it was read";

// Frees the reader, then closes the descriptor; leaves `input` empty.
void archive_input_close(archive_input &input);

// The reader's current error text, or a fixed text when it holds none.
const char *archive_error_text(struct archive *reader);

// Writes "<what>: <error text>\n" to standard error as one line: a line
// break that ends the reader's own text is left out.
void report_archive_error(const char *what, struct archive *reader);

// Writes "<what>: <text>\n" to standard error, for a fixed text of ours.
void report_failure_text(const char *what, const char *text);
