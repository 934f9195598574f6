#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "sandbox/archive_input.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t COPY_BUFFER_SIZE = 65536;
constexpr char SIZE_MISMATCH_TEXT[] = "entry data does not match its declared size";

// Writes all n bytes to descriptor 1. Returns 0, or -1 on a failure or on a
// write that makes no progress.
int write_all(const char *data, size_t n) {
    while (n > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        data += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

int cat_entry(struct archive *reader, const char *name, size_t length) {
    archive_entry *entry = nullptr;
    for (;;) {
        if (archive_read_next_header(reader, &entry) != ARCHIVE_OK) {
            std::fputs("entry not found\n", stderr);
            return CAT_NOT_FOUND;
        }
        const char *pathname = archive_entry_pathname(entry);
        if (pathname == nullptr) return CAT_NO_PATHNAME;
        if (std::strlen(pathname) == length && std::memcmp(pathname, name, length) == 0) break;
        archive_read_data_skip(reader);
    }
    if (entry_type_letter(entry) != 'F') {
        std::fputs("entry is not a regular file\n", stderr);
        return CAT_NOT_REGULAR;
    }

    // A reader may end an entry early without an error; a declared size
    // lets that be told from the whole entry.
    const bool size_declared = archive_entry_size_is_set(entry) != 0;
    const long long declared = archive_entry_size(entry);
    long long copied = 0;
    char buffer[COPY_BUFFER_SIZE];
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            report_archive_error("archive read failed", reader);
            return CAT_READ_FAILED;
        }
        if (write_all(buffer, static_cast<size_t>(n)) != 0) {
            std::fputs("stdout write failed\n", stderr);
            return CAT_WRITE_FAILED;
        }
        copied += n;
    }
    if (size_declared && copied != declared) {
        std::fprintf(stderr, "archive read failed: %s\n", SIZE_MISMATCH_TEXT);
        return CAT_READ_FAILED;
    }
    return CAT_OK;
}

int run_cat(const char *archive_path, const char *key_text) {
    const decoded_key name = decode_entry_key(key_text);
    if (name.bytes == nullptr) {
        std::fputs("invalid entry key\n", stderr);
        return CAT_INVALID_KEY;
    }
    archive_input input = archive_input_open(archive_path);
    if (input.reader == nullptr) {
        std::free(name.bytes);
        return CAT_OPEN_FAILED;
    }
    const int status = cat_entry(input.reader, name.bytes, name.length);
    archive_input_close(input);
    std::free(name.bytes);
    return status;
}
