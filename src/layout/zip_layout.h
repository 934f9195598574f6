// The ZIP part of the layout check (layout/archive_layout.h).
#pragma once

#include "layout/archive_layout.h"
#include "layout/layout_bytes.h"

#include <cstddef>
#include <cstdint>

// A central record's fixed part; its name follows.
constexpr size_t ZIP_CENTRAL_RECORD_SIZE = 46;

// The offset of the end of central directory record that the readers which
// search the file's end find: the last one within the longest comment's reach
// of the end. -1 when there is none (or the file cannot be read: see
// bytes.read_failed).
int64_t zip_find_end_record(layout_bytes &bytes);

// Whether the end record at `end` declares no entries or points, where it
// says or shifted by bytes put before the archive, at a central record: whether
// the file is a ZIP archive to the readers that start from its end.
bool zip_end_record_leads_somewhere(layout_bytes &bytes, int64_t end);

// Checks the ZIP archive whose end record is at `end` and fills `layout`,
// reading the central directory through `bytes` and the entries through
// `entries` (two windows, each read in order), with what `request` asks.
// A refusal met because a read failed, and the table of a failed check, are
// left to archive_layout_check_file, which turns the one into
// LAYOUT_READ_FAILED and frees the other.
layout_refusal zip_layout_check(layout_bytes &bytes, layout_bytes &entries, int64_t end, const layout_request &request,
                                archive_layout &layout);

// The entry of the central record at *at, of an archive the check found
// complete, and *at moved past the record. False when it cannot be read.
bool zip_listed_entry(layout_bytes &bytes, int64_t *at, layout_listed &listed);
