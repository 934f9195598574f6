// What the layout check concludes of a file: LAYOUT_OK, or why it is
// refused. A file that cannot be read, and a check that runs out of memory,
// are conclusions too; each has one fixed text (layout_refusal_text).
#pragma once

#include <cstdint>

enum layout_refusal : uint8_t {
    LAYOUT_OK = 0,
    LAYOUT_VOLUME,
    LAYOUT_TWO_END_RECORDS,
    LAYOUT_NO_END_RECORD,
    LAYOUT_ZIP64_DISAGREES,
    LAYOUT_BAD_DIRECTORY,
    LAYOUT_TWO_DIRECTORIES,
    LAYOUT_NO_LOCAL_HEADER,
    LAYOUT_LOCAL_DISAGREES,
    LAYOUT_DESCRIPTOR_DISAGREES,
    LAYOUT_OVERLAP,
    LAYOUT_STRAY_RECORDS,
    LAYOUT_DIRECTORY_DATA,
    LAYOUT_TYPE_DISAGREES,
    LAYOUT_READERS_TYPE_ENTRY_OTHERWISE,
    LAYOUT_NAME_NUL,
    LAYOUT_NAME_BACKSLASH,
    LAYOUT_UNICODE_PATH,
    LAYOUT_SAME_PATH,
    LAYOUT_FLAGS_TYPE_DISAGREES,
    LAYOUT_BLOCKS_READ_OTHERWISE,
    LAYOUT_QUICK_OPEN,
    LAYOUT_DATA_AFTER_END,
    LAYOUT_READER_DISAGREES,  // the archive reader's entries are not the check's
    LAYOUT_READ_FAILED,       // the file could not be read (errno set)
    LAYOUT_NO_MEMORY,
    LAYOUT_REFUSAL_COUNT
};

// The text of each conclusion but LAYOUT_OK (nullptr), naming what was found.
constexpr const char *LAYOUT_REFUSAL_TEXTS[LAYOUT_REFUSAL_COUNT] = {
    nullptr,
    "archive is one volume of several",
    "more than one end of central directory record",
    "no end of central directory record",
    "Zip64 end records disagree",
    "central directory does not match its end record",
    "central directory found at two offsets",
    "central directory points at no local header",
    "local header disagrees with central directory",
    "data descriptor disagrees with central directory",
    "entries overlap each other or the central directory",
    "bytes outside the entries hold archive records",
    "directory entry carries data",
    "entry name and attributes disagree on its type",
    "entry attributes give it another type in other readers",
    "entry name holds a NUL byte",
    "entry name holds a backslash",
    "Unicode Path field names the entry otherwise",
    "two entries name the same path",
    "entry flags and attributes disagree on its type",
    "archive blocks are read otherwise by other readers",
    "quick open data differs from the headers it copies",
    "data after the end of the archive",
    "archive reader's entries differ from the central directory",
    "archive cannot be read",
    "No memory",
};

constexpr const char *layout_refusal_text(layout_refusal refusal) {
    return refusal < LAYOUT_REFUSAL_COUNT ? LAYOUT_REFUSAL_TEXTS[refusal] : nullptr;
}
