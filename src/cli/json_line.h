// One JSON object on one line, written by hand: the keys in the order they
// are added, each value a string of plain ASCII (an entry key or a name of
// ours, which need no escaping), an integer, true, false or null. What
// `stat` prints of an entry.
#pragma once

#include <cstddef>

// The line so far: `length` bytes of `text` (from the allocator, `capacity`
// bytes), or failed once memory could not be had.
struct json_line {
    char *text;
    size_t length;
    size_t capacity;
    bool failed;
};

// Starts an object ("{"); the line's earlier text is dropped, its memory kept.
void json_begin(json_line &line);

// Adds "KEY":VALUE. `name` is a fixed key of ours; a string value's bytes
// are written as they stand, so they must be printable ASCII without '"'
// or '\\'.
void json_string(json_line &line, const char *name, const char *value, size_t length);
void json_integer(json_line &line, const char *name, long long value);
void json_boolean(json_line &line, const char *name, bool value);
void json_null(json_line &line, const char *name);

// Room for `length` bytes of a string value, written by the caller in
// place: "KEY":" is added, then the caller's bytes, then the closing quote.
// nullptr when memory could not be had.
char *json_string_room(json_line &line, const char *name, size_t length);

// Ends the object ("}\n"). Returns 0, or -1 when memory could not be had
// for some part of the line.
int json_end(json_line &line);

void json_line_free(json_line &line);
