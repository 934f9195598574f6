// Where a ZIP archive's central directory is: the end of central directory
// record that the readers which search the file's end find, the Zip64 end
// of central directory locator and record before it, and the bytes put
// before the archive.
#pragma once

#include "layout/layout_bytes.h"
#include "layout/layout_refusal.h"

#include <cstdint>

// The end record the readers that search the end find: the last one within
// the longest comment's reach of the file's end (-1 when there is none, or
// the file cannot be read: bytes.read_failed), and whether an end record
// before it has a comment that reaches over it, where readers that take the
// first record they meet and readers that take the last part.
struct zip_end_location {
    int64_t end = -1;
    bool hidden = false;
};
zip_end_location zip_find_end_record(layout_bytes &bytes);

// Whether the end record at `end` declares no entries or points, where it
// says or shifted by bytes put before the archive, at a central directory
// header: whether the file is a ZIP archive to the readers that start from
// its end.
bool zip_end_record_leads_somewhere(layout_bytes &bytes, int64_t end);

// What the end records say of the central directory.
struct central_directory {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // as declared
    int64_t end = 0;      // where it must end in the file: the first end record
    int64_t shift = 0;    // bytes put before the archive: add to every offset
    // How the archive reader finds it: the classic end record's values
    // hold (this disk, and the directory before the record), or a Zip64
    // end record of the usual size stands before the locator.
    bool classic_usable = false;
    bool zip64_usable = false;
};

// Reads the end record at `end` and, when a Zip64 locator stands before it,
// the Zip64 records, and places the central directory: it ends where the
// end records begin, and the difference from its declared offset is the
// shift of every offset.
layout_refusal zip_read_end_records(layout_bytes &bytes, int64_t end, central_directory &cd);
