/*
 * Builds an entry's listing line from its type letter, size and key. make_entry_line takes these
 * from an archive entry and passes them to format_entry_line, which allocates the text and has
 * format_entry_line_into lay it out; a caller with a buffer of its own can use the latter directly
 * and gets the same bytes.
 */
#include "cli/entry_line.h"

#include "cli/entry_key.h"
#include "entry/entry_type.h"

#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "%c\t%lld\t": a letter, a tab, at most 20 characters of size, a tab.
constexpr size_t LINE_HEAD_MAX = 24;

// Writes "%c\t%lld\t" of `letter` and `size` to `out` (LINE_HEAD_MAX
// bytes) and returns its length.
size_t format_line_head(char *out, char letter, long long size) {
    size_t at = 0;
    out[at++] = letter;
    out[at++] = '\t';
    at += format_decimal(out + at, size);
    out[at++] = '\t';
    return at;
}
static_assert(LINE_HEAD_MAX >= 1 + 1 + DECIMAL_MAX + 1, "a letter, a tab, a number and a tab fit");

}  // namespace

size_t format_decimal(char *out, long long value) {
    char digits[20];
    size_t n = 0;
    // The magnitude as unsigned, so that the most negative value has one too.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Runs at least once, so that 0 still gives a digit. Digits come lowest first and are copied
    // out backwards: -120 is gathered as 0, 2, 1 and written as "-120".
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t at = 0;
    if (value < 0) out[at++] = '-';
    while (n > 0) out[at++] = digits[--n];
    return at;
}

int make_entry_line(archive_entry *entry, entry_line &line) {
    line = entry_line{nullptr, 0};
    const char *name = archive_entry_pathname(entry);
    if (name == nullptr) return ENTRY_LINE_NO_PATHNAME;
    const long long size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    return format_entry_line(entry_type_letter(entry), size, name, std::strlen(name), line);
}

size_t format_entry_line_into(char *out, size_t capacity, char letter, long long size, const char *name,
                              size_t name_length) {
    const size_t key_length = entry_key_length(name_length);
    // The first test also catches the SIZE_MAX of an unrepresentable key and keeps the sum from
    // wrapping. The second reserves the longest head, not the actual one: a one-byte name needs 24
    // + 4 + 1 = 29 bytes, even with a short size.
    if (key_length > SIZE_MAX - LINE_HEAD_MAX - 2 || capacity < LINE_HEAD_MAX + key_length + 1) return 0;
    const size_t head_length = format_line_head(out, letter, size);
    encode_entry_key_into(name, name_length, out + head_length);
    out[head_length + key_length] = '\n';
    return head_length + key_length + 1;
}

int format_entry_line(char letter, long long size, const char *name, size_t name_length, entry_line &line) {
    line = entry_line{nullptr, 0};
    const size_t key_length = entry_key_length(name_length);
    // The 2 stands for the line break and the NUL, so neither capacity nor capacity + 1 can wrap.
    if (key_length > SIZE_MAX - LINE_HEAD_MAX - 2) return ENTRY_LINE_NO_MEMORY;
    const size_t capacity = LINE_HEAD_MAX + key_length + 1;
    char *text = static_cast<char *>(std::malloc(capacity + 1));
    if (text == nullptr) return ENTRY_LINE_NO_MEMORY;
    // Cannot be 0 here, because capacity is the very sum that the callee asks for.
    const size_t length = format_entry_line_into(text, capacity, letter, size, name, name_length);
    text[length] = '\0';
    line = entry_line{text, length};
    return ENTRY_LINE_OK;
}
