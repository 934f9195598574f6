#include "cli/entry_line.h"

#include "cli/entry_key.h"

#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "%c\t%lld\t": a letter, a tab, at most 20 characters of size, a tab.
constexpr size_t LINE_HEAD_MAX = 24;

}  // namespace

int make_entry_line(archive_entry *entry, entry_line &line) {
    line = entry_line{nullptr, 0};
    const char *name = archive_entry_pathname(entry);
    if (name == nullptr) return ENTRY_LINE_NO_PATHNAME;
    const long long size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    return format_entry_line(entry_type_letter(entry), size, name, std::strlen(name), line);
}

int format_entry_line(char letter, long long size, const char *name, size_t name_length, entry_line &line) {
    line = entry_line{nullptr, 0};
    const size_t key_length = entry_key_length(name_length);
    if (key_length > SIZE_MAX - LINE_HEAD_MAX - 2) return ENTRY_LINE_NO_MEMORY;

    char head[LINE_HEAD_MAX];
    const int head_length = std::snprintf(head, sizeof head, "%c\t%lld\t", letter, size);
    if (head_length < 0 || static_cast<size_t>(head_length) >= sizeof head) return ENTRY_LINE_NO_MEMORY;

    const size_t length = static_cast<size_t>(head_length) + key_length + 1;
    char *text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr) return ENTRY_LINE_NO_MEMORY;
    std::memcpy(text, head, static_cast<size_t>(head_length));
    encode_entry_key_into(name, name_length, text + head_length);
    text[length - 1] = '\n';
    text[length] = '\0';
    line = entry_line{text, length};
    return ENTRY_LINE_OK;
}
