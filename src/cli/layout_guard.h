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

// Writes "archive list failed: <text>\n" for a header the reader failed on:
// the reader's own text, or "archive headers are encrypted" where the check
// found them so.
void report_header_failure(struct archive *reader, const archive_layout &layout);
