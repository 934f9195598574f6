// The commands' side of the layout check (layout/archive_layout.h): the
// check of the opened archive, and the line each failure prints.
#pragma once

#include "layout/archive_layout.h"
#include "sandbox/archive_input.h"

// What a command returns when the check fails, and the word its lines start
// with ("archive list failed", "archive read failed").
struct layout_outcomes {
    const char *what;
    int refused;    // refused, or the file could not be read
    int no_memory;
};

// Checks the archive behind `input` with what `request` asks and fills
// `layout`; returns 0, or writes the failure's line and returns the
// command's status for it.
int guard_archive_layout(const archive_input &input, const layout_request &request, archive_layout &layout,
                         const layout_outcomes &outcomes);

// How the archive reader is to read the file the check accepted: the
// seekable ZIP reader alone, from the end record and central directory the
// check found (and, when `central_record` is not -1, the one entry of the
// central directory header there); the RAR reader of the version found; any reader for a
// file that is neither. The bytes of a file the check read whole are what
// the reader reads.
reader_plan layout_reader_plan(const archive_layout &layout, long long central_record = -1);

// layout_reader_plan for a walk that reads no entry's data (`list`,
// `stat`): the files of a solid RAR archive are stepped over, not decoded.
reader_plan layout_headers_reader_plan(const archive_layout &layout);

// Writes "<what>: <the refusal's text>\n" and returns `status`.
int report_refusal(const char *what, layout_refusal refusal, int status);

// A run's `status`, or, when the run succeeded (`status` is one of the two
// `succeeded` values) but the file is no longer what was opened, the line
// "<what>: archive changed while it was read\n" and `changed`.
int unless_changed(const archive_input &input, int status, const int (&succeeded)[2], const char *what, int changed);

// The next header of a walk that writes its lines as it goes (`list`,
// `stat`), the `index`-th, held to the layout's table: an entry (*entry
// set), the end of the archive, or a failure whose line "archive list
// failed: <text>" is written (a header the reader failed on, or an entry or
// a count the table does not have).
enum listed_header { LISTED_ENTRY, LISTED_END, LISTED_FAILED };
listed_header next_listed_header(struct archive *reader, const archive_layout &layout, size_t index,
                                 struct archive_entry **entry);

// Writes "archive list failed: <text>\n" for a header the reader failed on:
// the reader's own text, or "archive headers are encrypted" where the check
// found them so.
void report_header_failure(struct archive *reader, const archive_layout &layout);
