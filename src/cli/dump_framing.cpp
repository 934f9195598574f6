/*
 * Puts the framing of dumped data into an output_buffer: a length line before each chunk, and one
 * closing line for complete or failed data. copy_entry_data hands on no empty chunk, so a length
 * line is never the "0" that closes an entry.
 */
#include "cli/dump_framing.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char DATA_COMPLETE_LINE[] = "0\n";
constexpr char DATA_FAILED_MARK[] = "!";
constexpr char LINE_END[] = "\n";
constexpr char LINE_BREAK_STAND_IN[] = " ";
// "65536\n" and its NUL, with room to spare.
constexpr size_t LENGTH_LINE_MAX = 24;

int put_text(output_buffer &out, const char *text) {
    return output_put(out, text, std::strlen(text));
}

}  // namespace

int put_data_chunk(void *output, const char *chunk, size_t length) {
    output_buffer &out = *static_cast<output_buffer *>(output);
    char line[LENGTH_LINE_MAX];
    // snprintf returns the length without the NUL, so a result equal to the buffer size already
    // means a cut line.
    const int line_length = std::snprintf(line, sizeof line, "%zu\n", length);
    if (line_length < 0 || static_cast<size_t>(line_length) >= sizeof line) return -1;
    if (output_put(out, line, static_cast<size_t>(line_length)) != 0) return -1;
    return output_put(out, chunk, length);
}

int put_data_complete(output_buffer &out) {
    return put_text(out, DATA_COMPLETE_LINE);
}

int put_data_failure(output_buffer &out, const char *text) {
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n') --length;
    if (put_text(out, DATA_FAILED_MARK) != 0) return -1;
    // Each round puts the text up to the next line break, then a blank in its place: "a\nb\n",
    // trimmed above to 3 bytes, leaves as "!a b\n". An empty text gives "!\n".
    for (;;) {
        const char *line_break = static_cast<const char *>(std::memchr(text, '\n', length));
        const size_t piece = line_break != nullptr ? static_cast<size_t>(line_break - text) : length;
        if (output_put(out, text, piece) != 0) return -1;
        if (line_break == nullptr) break;
        if (put_text(out, LINE_BREAK_STAND_IN) != 0) return -1;
        text += piece + 1;
        length -= piece + 1;
    }
    return put_text(out, LINE_END);
}
