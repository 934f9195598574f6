// The line that `list` and `dump` print for an entry: "%c\t%lld\t%s\n", its
// type letter, its size (-1 when the archive does not say) and its entry key.
#pragma once

#include <cstddef>

struct archive_entry;

// A line: `length` bytes, then a NUL; `text` belongs to the caller (std::free).
struct entry_line {
    char *text;
    size_t length;
};

constexpr int ENTRY_LINE_OK = 0;
constexpr int ENTRY_LINE_NO_PATHNAME = 1;  // the entry has no pathname
constexpr int ENTRY_LINE_NO_MEMORY = 2;    // no memory for the line

// Fills `line` for `entry` and returns ENTRY_LINE_OK; on any other result
// `line` is left empty ({nullptr, 0}).
int make_entry_line(archive_entry *entry, entry_line &line);

// The same from what is known of an entry: its type letter, its size (-1
// when not set) and the `length` bytes of its name.
int format_entry_line(char letter, long long size, const char *name, size_t length, entry_line &line);

// The longest decimal text of a long long: a sign and 19 digits.
constexpr size_t DECIMAL_MAX = 20;

// Writes `value` in decimal ("%lld") to `out` (DECIMAL_MAX bytes at most),
// without a NUL, and returns its length: what snprintf would write,
// without its cost, which was a tenth of listing many small entries.
size_t format_decimal(char *out, long long value);

// The line into `out`, which holds `capacity` bytes, without a NUL: its
// length, or 0 when it does not fit.
size_t format_entry_line_into(char *out, size_t capacity, char letter, long long size, const char *name,
                              size_t length);
