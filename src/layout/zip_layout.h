// The ZIP part of the layout check (layout/archive_layout.h).
#pragma once

#include "layout/archive_layout.h"
#include "layout/layout_bytes.h"
#include "layout/zip_end_records.h"

// Checks the ZIP archive whose end of central directory record `found`
// locates, and fills `layout`, reading the central directory through
// `bytes` and the entries through `entries` (two windows, each read in
// order), with what `request` asks. A refusal met because a read failed,
// and the tables of a failed check, are left to archive_layout_check_file,
// which turns the one into LAYOUT_READ_FAILED and frees the others.
layout_refusal zip_layout_check(layout_bytes &bytes, layout_bytes &entries, const zip_end_location &found,
                                const layout_request &request, archive_layout &layout);

// The name of the entry whose central directory header starts at *cursor,
// of an archive the check found complete, and *cursor moved past the
// header. False when it cannot be read.
bool zip_listed_name(layout_bytes &bytes, int64_t *cursor, const unsigned char **name, size_t *name_length);
