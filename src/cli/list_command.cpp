/*
 * Prints one line per entry by one of two routes. When the layout is complete, the lines come from
 * its rows and the central directory, and no reader is attached. Otherwise a reader is attached
 * with the headers-only plan, and each header is held to the layout before its line is made. Both
 * routes write through stdio and end in `finish_listing`, while `run_list` owns the input and the
 * layout throughout.
 */
#include "cli/commands.h"
#include "cli/entry_line.h"
#include "cli/exit_status.h"
#include "cli/layout_guard.h"
#include "cli/standard_output.h"
#include "sandbox/archive_input.h"

#include <archive.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char WHAT[] = "archive list failed";
constexpr size_t LINE_BUFFER_SIZE = 4096;
constexpr layout_outcomes LIST_LAYOUT_OUTCOMES{WHAT, LIST_HEADER_FAILED, LIST_NO_MEMORY};

int write_failed() {
    return report_write_failure(LIST_WRITE_FAILED);
}

// Writes one line; returns 0 or the status to end with.
int write_line(const entry_line &line) {
    const size_t written = std::fwrite(line.text, 1, line.length, stdout);
    // Freed before the result is looked at, so a failed write releases the text too.
    std::free(line.text);
    return written == line.length ? 0 : write_failed();
}

// A listing lost in the final flush is not a listing.
int finish_listing() {
    // `fwrite` may have left bytes in stdio's buffer, so a full disk or closed pipe can first show
    // up here.
    return std::fflush(stdout) == 0 ? LIST_OK : write_failed();
}

}  // namespace

int list_entries(struct archive *reader, const archive_layout &layout) {
    // `index` is the entry's position in the reader's order, which must match the order of the
    // layout's table.
    for (size_t index = 0;; ++index) {
        archive_entry *entry = nullptr;
        const listed_header next = next_listed_header(reader, layout, index, &entry);
        if (next == LISTED_END) break;
        if (next == LISTED_FAILED) return LIST_HEADER_FAILED;
        entry_line line{nullptr, 0};
        const int made = make_entry_line(entry, line);
        if (made == ENTRY_LINE_NO_PATHNAME) return LIST_NO_PATHNAME;
        if (made != ENTRY_LINE_OK) return LIST_NO_MEMORY;
        const int status = write_line(line);
        if (status != 0) return status;
        archive_read_data_skip(reader);
    }
    return finish_listing();
}

int list_central_directory(const archive_layout &layout) {
    // The cursor is the place in the directory and `index` the row; both move one entry per call,
    // so no call may be skipped or repeated.
    int64_t cursor = layout.directory_start;
    for (size_t index = 0; index < layout.count; ++index) {
        layout_listed e{};
        if (!layout_next_listed(layout, index, &cursor, e)) return report_refusal(WHAT, LAYOUT_READ_FAILED, LIST_HEADER_FAILED);
        // Most lines fit a buffer on the stack; a longer one is allocated.
        char buffer[LINE_BUFFER_SIZE];
        const size_t length = format_entry_line_into(buffer, sizeof buffer, e.letter, e.size,
                                                     reinterpret_cast<const char *>(e.name), e.name_length);
        // A length of 0 means the line did not fit in the 4096 bytes, and the allocating path
        // below makes it instead.
        if (length != 0) {
            if (std::fwrite(buffer, 1, length, stdout) != length) return write_failed();
            continue;
        }
        entry_line line{nullptr, 0};
        if (format_entry_line(e.letter, e.size, reinterpret_cast<const char *>(e.name), e.name_length, line) !=
            ENTRY_LINE_OK)
            return LIST_NO_MEMORY;
        const int status = write_line(line);
        if (status != 0) return status;
    }
    return finish_listing();
}

int list_archive(archive_input &input, archive_layout &layout) {
    const int status = guard_archive_layout(input, layout_request_for_list(), layout, LIST_LAYOUT_OUTCOMES);
    if (status != 0) return status;
    if (layout.complete) return list_central_directory(layout);
    return archive_input_attach(input, layout_headers_reader_plan(layout)) == 0 ? list_entries(input.reader, layout)
                                                                                 : LIST_OPEN_FAILED;
}

int run_list(const char *archive_path) {
    archive_input input = archive_input_open(archive_path);
    if (input.fd < 0) return LIST_OPEN_FAILED;
    archive_layout layout{};
    int status = list_archive(input, layout);
    // Compared while the input is still open. `list` has one success value, so LIST_OK fills both
    // places.
    status = unless_changed(input, status, {LIST_OK, LIST_OK}, WHAT, LIST_HEADER_FAILED);
    archive_input_close(input);
    // Released after the input, because the reader may be reading the file's bytes out of the
    // layout.
    archive_layout_free(layout);
    return status;
}
