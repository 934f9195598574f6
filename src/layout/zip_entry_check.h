// The checks of one ZIP entry: its central directory header, then its
// local header, data and data descriptor.
#pragma once

#include "layout/layout_bytes.h"
#include "layout/layout_refusal.h"
#include "layout/zip_end_records.h"
#include "layout/zip_names.h"
#include "layout/zip_records.h"

#include <cstdint>

// A central directory header as the check read it, and what it found.
struct central_entry {
    zip_central_header header;  // its name and extra field valid until the directory's next request
    zip64_values values;        // its sizes, offset and disk, the Zip64 field taken
    int64_t local_offset = 0;   // where its local header is, shifted
    name_bytes seen;            // what its name holds
    bool compared = false;      // the archive reader hands the name out as these bytes
    // The reader gives the entry the central header's name, type and size,
    // as a listing shows them (unless the local header has a say of its
    // own: zip_check_local_header then clears it).
    bool listed = false;
    char type = 0;               // the type letter the reader gives the entry
    uint32_t mode_type = 0;      // the Unix mode type it derives, the central "xl" field read
    unsigned reader_host = 0;    // the system it reads the attributes under, the central "xl" field read
    uint32_t target_hash = 0;    // a link's target (layout_name_hash), when target_compared
    bool target_compared = false;
};

// Reads and checks the central directory header at `at`.
layout_refusal zip_read_central_entry(layout_bytes &bytes, const central_directory &cd, int64_t at,
                                      central_entry &e);

// Reads and checks the local header of `e`, and its data descriptor; sets
// *end to where its data and descriptor end (before `directory_start`).
layout_refusal zip_check_local_header(layout_bytes &bytes, central_entry &e, int64_t directory_start, int64_t *end);
