// The walk over a ZIP archive's entries: every central directory header,
// every local header in the file's order, the bytes between them, and the
// paths the entries reach.
#pragma once

#include "layout/archive_layout.h"
#include "layout/layout_bytes.h"
#include "layout/zip_end_records.h"

#include <cstddef>
#include <cstdint>

// What the walk fills in besides its verdict: the table, the rows and the
// facts may each be left out (nullptr); each holds `count` entries.
struct zip_walk_output {
    layout_entry *table = nullptr;
    layout_row *rows = nullptr;
    layout_facts *facts = nullptr;  // in local-header order, as the table
    // Whether the central directory lists the entries in local-header
    // order, and every entry has its listing row (central_entry.listed).
    bool in_order = true;
    bool all_listed = true;
    const char *wanted = nullptr;  // a name to look for, `wanted_length` bytes
    size_t wanted_length = 0;
    int64_t wanted_at = -1;  // the central directory header of the first entry named `wanted`, or -1
};

// Walks the `count` entries of the central directory `cd` (read through
// `directory`, the entries through `entries`, each in order; the end record
// at `end`).
layout_refusal zip_walk_entries(layout_bytes &directory, layout_bytes &entries, const central_directory &cd,
                                int64_t end, size_t count, zip_walk_output &out);
