// The names and types of ZIP entries: one name and one type per entry, the
// same to every reader, and the paths extractors write each entry to.
#pragma once

#include "layout/entry_path.h"
#include "layout/layout_refusal.h"
#include "layout/zip_records.h"

#include <cstddef>
#include <cstdint>

// What a name holds, in one look at its bytes.
struct name_bytes {
    bool nul = false;
    bool slash = false;
    bool backslash = false;
    bool high = false;  // a byte of 128 or more
};
name_bytes look_at_name(const unsigned char *name, size_t length);

// How the archive reader hands a name out, as zip_check_name finds it.
struct name_reading {
    bool compared = false;  // as these bytes: the layout table compares them
    bool raw = false;       // as these bytes, whatever they are
};

// The checks every header's name goes through (the name of a central
// directory header or local header made on `host`, what its bytes hold
// `seen`, its general purpose flags and extra field), and how the reader
// hands it out.
layout_refusal zip_check_name(const unsigned char *name, size_t length, const name_bytes &seen, unsigned host,
                              uint16_t flags, const unsigned char *extra, size_t extra_length, name_reading &reading);

// One type per entry (central header `h`, Zip64 values `v`), the same to
// every reader: the trailing '/' and the attributes agree, a directory
// holds no data, and no reader takes the attributes for a type the archive
// reader does not give the entry.
layout_refusal zip_check_type(const zip_central_header &h, const zip64_values &v);

// Adds to `paths` each path an extractor writes the entry of central
// header `h` (its name holding `seen`) to. Returns what path_set_add_names
// says.
int zip_add_entry_paths(path_set &paths, const zip_central_header &h, const name_bytes &seen);
