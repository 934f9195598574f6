#include "cli/json_line.h"

#include "cli/entry_line.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for `more` bytes after the line's text: a pointer to them, or
// nullptr (and the line failed) when memory cannot be had.
char *grow(json_line &line, size_t more) {
    if (line.failed) return nullptr;
    if (more > SIZE_MAX / 2 - line.length) {
        line.failed = true;
        return nullptr;
    }
    const size_t needed = line.length + more;
    if (needed > line.capacity) {
        size_t capacity = line.capacity < 256 ? 256 : line.capacity;
        while (capacity < needed) capacity *= 2;
        char *text = static_cast<char *>(std::realloc(line.text, capacity));
        if (text == nullptr) {
            line.failed = true;
            return nullptr;
        }
        line.text = text;
        line.capacity = capacity;
    }
    char *at = line.text + line.length;
    line.length = needed;
    return at;
}

void put(json_line &line, const char *bytes, size_t length) {
    char *at = grow(line, length);
    if (at != nullptr) std::memcpy(at, bytes, length);
}

// ',' before every key but the first, then "KEY":.
void put_name(json_line &line, const char *name) {
    if (line.length > 1) put(line, ",", 1);
    put(line, "\"", 1);
    put(line, name, std::strlen(name));
    put(line, "\":", 2);
}

}  // namespace

void json_begin(json_line &line) {
    line.length = 0;
    line.failed = false;
    put(line, "{", 1);
}

char *json_string_room(json_line &line, const char *name, size_t length) {
    put_name(line, name);
    put(line, "\"", 1);
    // The value's room and its closing quote in one request: a later one
    // could move the text, and the room with it.
    char *room = length < SIZE_MAX ? grow(line, length + 1) : nullptr;
    if (room == nullptr) {
        line.failed = true;
        return nullptr;
    }
    room[length] = '"';
    return room;
}

void json_string(json_line &line, const char *name, const char *value, size_t length) {
    char *room = json_string_room(line, name, length);
    if (room != nullptr) std::memcpy(room, value, length);
}

void json_integer(json_line &line, const char *name, long long value) {
    char text[DECIMAL_MAX];
    const size_t length = format_decimal(text, value);
    put_name(line, name);
    put(line, text, length);
}

void json_boolean(json_line &line, const char *name, bool value) {
    put_name(line, name);
    if (value)
        put(line, "true", 4);
    else
        put(line, "false", 5);
}

void json_null(json_line &line, const char *name) {
    put_name(line, name);
    put(line, "null", 4);
}

int json_end(json_line &line) {
    put(line, "}\n", 2);
    return line.failed ? -1 : 0;
}

void json_line_free(json_line &line) {
    std::free(line.text);
    line = json_line{nullptr, 0, 0, false};
}
