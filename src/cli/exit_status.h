// Exit statuses of the commands. The same number means different things in
// `list`, `cat` and `dump` (`stat` returns `list`'s); every status a command
// returns is named here.
#pragma once

// Any command line that is not a well-formed `version`, `list`, `cat`, `dump` or `stat`.
constexpr int STATUS_USAGE = 64;

constexpr int STATUS_VERSION_OK = 0;

// `list`, and `stat` (a description line for a listing line)
constexpr int LIST_OK = 0;             // every entry listed, end of archive reached
constexpr int LIST_OPEN_FAILED = 2;    // the archive input cannot be opened
constexpr int LIST_NO_PATHNAME = 3;    // an entry has no pathname
constexpr int LIST_NO_MEMORY = 4;      // no memory for an entry key
constexpr int LIST_WRITE_FAILED = 5;   // writing a listing line failed
constexpr int LIST_HEADER_FAILED = 6;  // reading the next header failed

// `cat`
constexpr int CAT_OK = 0;              // the whole entry written to standard output
constexpr int CAT_INVALID_KEY = 2;     // malformed key, or no memory for the name
constexpr int CAT_OPEN_FAILED = 3;     // the archive input cannot be opened
constexpr int CAT_NO_PATHNAME = 4;     // an entry has no pathname
constexpr int CAT_NOT_REGULAR = 5;     // the entry is not a regular file
constexpr int CAT_READ_FAILED = 6;     // reading entry data failed
constexpr int CAT_WRITE_FAILED = 7;    // standard output cannot be written
constexpr int CAT_NOT_FOUND = 8;       // no entry has that name

// `dump`
constexpr int DUMP_OK = 0;             // every entry walked, the data of every regular entry whole
constexpr int DUMP_OPEN_FAILED = 2;    // the archive input cannot be opened
constexpr int DUMP_NO_PATHNAME = 3;    // an entry has no pathname
constexpr int DUMP_NO_MEMORY = 4;      // no memory for an entry line
constexpr int DUMP_WRITE_FAILED = 5;   // standard output cannot be written
constexpr int DUMP_HEADER_FAILED = 6;  // reading the next header failed
constexpr int DUMP_DATA_FAILED = 9;    // every entry walked, the data of some regular entry not whole
