/*
 * Writes the data of the first entry with a given name to descriptor 1. run_cat decodes the key,
 * opens the archive and releases what the run holds. cat_archive has the layout checked and then
 * takes one of two ways: for a complete layout, cat_found_entry reads just the entry the check
 * found, through a reader of its own; otherwise cat_entry walks the headers from the start. Both
 * end in write_entry, which turns the outcome of copy_entry_data into an exit status.
 */
#include "cli/commands.h"
#include "cli/entry_data.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "cli/layout_guard.h"
#include "cli/standard_output.h"
#include "sandbox/archive_input.h"
#include "entry/entry_type.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char WHAT[] = "archive read failed";
constexpr layout_outcomes CAT_LAYOUT_OUTCOMES{WHAT, CAT_READ_FAILED, CAT_INVALID_KEY};

// The chunk_sink handed to copy_entry_data; it needs no context, so write_entry passes nullptr.
int write_chunk(void *, const char *chunk, size_t length) {
    return write_all(chunk, length);
}

}  // namespace

namespace {

int not_found() {
    std::fputs("entry not found\n", stderr);
    return CAT_NOT_FOUND;
}

// The first entry of that name, found: a regular file's data goes to
// descriptor 1.
int write_entry(struct archive *reader, archive_entry *entry) {
    if (entry_type_letter(entry) != ENTRY_FILE) {
        std::fputs("entry is not a regular file\n", stderr);
        return CAT_NOT_REGULAR;
    }
    char buffer[COPY_BUFFER_SIZE];
    const int outcome = copy_entry_data(reader, entry, buffer, write_chunk, nullptr);
    switch (outcome) {
    case ENTRY_DATA_COMPLETE:
        return CAT_OK;
    case ENTRY_DATA_SINK_FAILED:
        return report_write_failure(CAT_WRITE_FAILED);
    // The reader reports no error for a size mismatch, and an encrypted entry has one fixed text,
    // so the message does not come from the reader's error here. Chunks written before the failure
    // stay written.
    case ENTRY_DATA_SIZE_MISMATCH:
    case ENTRY_DATA_ENCRYPTED:
        report_failure_text(WHAT, entry_data_failure_text(reader, outcome));
        return CAT_READ_FAILED;
    case ENTRY_DATA_READ_FAILED:
    default:
        report_archive_error("archive read failed", reader);
        return CAT_READ_FAILED;
    }
}

// The lengths must match before the bytes are compared, so "ab" does not match an entry "abc" (2
// against 3). A wanted name with a NUL inside matches no entry, since strlen stops at the first
// NUL. The pathname must not be null; both callers test that first.
bool is_named(archive_entry *entry, const char *name, size_t length) {
    const char *pathname = archive_entry_pathname(entry);
    return std::strlen(pathname) == length && std::memcmp(pathname, name, length) == 0;
}

}  // namespace

int cat_entry(struct archive *reader, const archive_layout &layout, const char *name, size_t length) {
    archive_entry *entry = nullptr;
    for (size_t index = 0;; ++index) {
        const int result = archive_read_next_header(reader, &entry);
        // At the end of the archive `index` is the number of entries read; after a header it is
        // the place of the entry just read. Other results have nothing to compare.
        const layout_refusal refusal = result == ARCHIVE_EOF  ? layout_count_disagrees(layout, index)
                                       : result == ARCHIVE_OK ? layout_entry_disagrees(layout, index, entry)
                                                              : LAYOUT_OK;
        if (refusal != LAYOUT_OK) return report_refusal(WHAT, refusal, CAT_READ_FAILED);
        if (result != ARCHIVE_OK) return not_found();
        if (archive_entry_pathname(entry) == nullptr) return CAT_NO_PATHNAME;
        if (is_named(entry, name, length)) break;
        archive_read_data_skip(reader);
    }
    return write_entry(reader, entry);
}

int cat_found_entry(const archive_input &input, const archive_layout &layout, const char *name, size_t length) {
    // A negative offset means the check found no such entry, so no reader is made.
    if (layout.wanted_central_offset < 0) return not_found();
    archive *reader = archive_input_entry_reader(input, layout_reader_plan(layout, layout.wanted_central_offset), WHAT);
    if (reader == nullptr) return CAT_READ_FAILED;
    // The check found it, the reader reads it: they must agree on its name.
    archive_entry *entry = nullptr;
    const int result = archive_read_next_header(reader, &entry);
    int status = 0;
    if (result != ARCHIVE_OK)
        status = not_found();
    else if (archive_entry_pathname(entry) == nullptr)
        status = CAT_NO_PATHNAME;
    else if (!is_named(entry, name, length))
        status = report_refusal(WHAT, LAYOUT_READER_DISAGREES, CAT_READ_FAILED);
    else
        status = write_entry(reader, entry);
    // Freed only now, as write_entry still takes data and error text from this reader.
    archive_read_free(reader);
    return status;
}

int cat_archive(archive_input &input, archive_layout &layout, const char *name, size_t length) {
    // Must come first: it fills `layout`, which then decides the way taken and supplies the
    // reader's plan.
    const int status = guard_archive_layout(input, layout_request_for_cat(name, length), layout, CAT_LAYOUT_OUTCOMES);
    if (status != 0) return status;
    if (layout.complete) return cat_found_entry(input, layout, name, length);
    return archive_input_attach(input, layout_reader_plan(layout)) == 0 ? cat_entry(input.reader, layout, name, length)
                                                                         : CAT_OPEN_FAILED;
}

int run_cat(const char *archive_path, const char *key_text) {
    const decoded_key name = decode_entry_key(key_text);
    // A failed allocation in decode_entry_key looks the same as a malformed key and ends with the
    // same status.
    if (name.bytes == nullptr) {
        std::fputs("invalid entry key\n", stderr);
        return CAT_INVALID_KEY;
    }
    archive_input input = archive_input_open(archive_path);
    if (input.fd < 0) {
        std::free(name.bytes);
        return CAT_OPEN_FAILED;
    }
    archive_layout layout{};
    int status = cat_archive(input, layout, name.bytes, name.length);
    // Needs the input still open, so it stands before the close.
    status = unless_changed(input, status, {CAT_OK, CAT_OK}, WHAT, CAT_READ_FAILED);
    archive_input_close(input);
    archive_layout_free(layout);
    std::free(name.bytes);
    return status;
}
