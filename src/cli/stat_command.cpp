/*
 * Prints one JSON object per line for each entry, joining what the reader says of it with the
 * facts the layout check gathered. `run_stat` opens the input and `stat_archive` checks the layout
 * and attaches a headers-only reader. `walk_entries` then pairs the reader's n-th header with the
 * n-th facts, and `describe` builds the line. One `json_line` buffer serves the whole walk, so a
 * line must be written before the next is begun. Keys whose value is not known are mostly printed
 * as null rather than left out.
 */
#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "cli/json_line.h"
#include "cli/layout_guard.h"
#include "cli/standard_output.h"
#include "entry/entry_type.h"
#include "layout/rar_layout.h"
#include "sandbox/archive_input.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char WHAT[] = "archive list failed";
constexpr layout_outcomes STAT_LAYOUT_OUTCOMES{WHAT, LIST_HEADER_FAILED, LIST_NO_MEMORY};

// The names of the methods by number, per format; any other is "method-N".
struct method_name {
    uint16_t number;
    const char *name;
};
constexpr method_name ZIP_METHODS[] = {
    {0, "store"}, {8, "deflate"}, {9, "deflate64"}, {12, "bzip2"}, {14, "lzma"},
    {93, "zstd"}, {95, "xz"},     {98, "ppmd"},     {99, "aes"},
};
// RAR v4 numbers its methods from 0x30 ('0'), RAR5 from 0: storing, then
// the five levels of its own compression.
constexpr const char *RAR_METHODS[] = {"store", "fastest", "fast", "normal", "good", "best"};
constexpr uint16_t RAR4_FIRST_METHOD = 0x30;
constexpr size_t RAR_METHOD_COUNT = sizeof RAR_METHODS / sizeof RAR_METHODS[0];

// "method-" and up to 5 digits.
constexpr size_t METHOD_TEXT_SIZE = 16;

// The name of `method` in the archive of `layout` into `text`; returns its length.
size_t name_method(const archive_layout &layout, uint16_t method, char (&text)[METHOD_TEXT_SIZE]) {
    const char *name = nullptr;
    if (layout.kind == LAYOUT_ZIP) {
        for (const method_name &m : ZIP_METHODS)
            if (m.number == method) name = m.name;
    } else if (layout.kind == LAYOUT_RAR) {
        // RAR v4 method 0x33 gives index 3, "normal", and so does RAR5 method 3. A v4 method 0x36
        // gives index 6, past the table, and is printed as "method-54".
        const unsigned first = layout.rar_version == RAR_VERSION_4 ? RAR4_FIRST_METHOD : 0;
        if (method >= first && method - first < RAR_METHOD_COUNT) name = RAR_METHODS[method - first];
    }
    if (name != nullptr) {
        const size_t length = std::strlen(name);
        // No terminating zero is copied; callers must go by the returned length.
        std::memcpy(text, name, length);
        return length;
    }
    const int n = std::snprintf(text, sizeof text, "method-%u", static_cast<unsigned>(method));
    // The longest text, "method-65535", is 12 characters and fits. A return of 0 makes `describe`
    // print null.
    return n > 0 && static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : 0;
}

// "NAME":"KEY" of the `length` bytes at `bytes`.
void put_key(json_line &line, const char *name, const char *bytes, size_t length) {
    // SIZE_MAX stands for a key length that cannot be used. The line is then marked failed, which
    // `json_end` reports, so callers need no check of their own.
    const size_t key_length = entry_key_length(length);
    char *room = key_length == SIZE_MAX ? nullptr : json_string_room(line, name, key_length);
    if (room != nullptr)
        encode_entry_key_into(bytes, length, room);
    else
        line.failed = true;
}

// A link's target as the reader hands it out, or nullptr.
const char *link_target(archive_entry *entry) {
    const char *target = archive_entry_symlink(entry);
    return target != nullptr ? target : archive_entry_hardlink(entry);
}

// The line of one entry, which has a pathname; returns 0, or -1 when
// memory could not be had.
int describe(json_line &line, archive_entry *entry, const char *name, const archive_layout &layout,
             const layout_facts *facts) {
    // Drops the previous entry's text but keeps its memory. The steps below do not test for
    // failure, since a failed line stays failed until `json_end` returns -1.
    json_begin(line);
    put_key(line, "key", name, std::strlen(name));
    const char letter = entry_type_letter(entry);
    json_string(line, "type", &letter, 1);
    // An unknown size is printed as -1, unlike the keys below, which use null.
    json_integer(line, "size", archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1);
    // `packed` is unsigned; a value above INT64_MAX would not fit the signed integer printed, so
    // it becomes null.
    if (facts != nullptr && facts->packed <= static_cast<uint64_t>(INT64_MAX))
        json_integer(line, "packed", static_cast<long long>(facts->packed));
    else
        json_null(line, "packed");
    char method[METHOD_TEXT_SIZE];
    const size_t method_length = facts != nullptr ? name_method(layout, facts->method, method) : 0;
    if (method_length > 0)
        json_string(line, "method", method, method_length);
    else
        json_null(line, "method");
    // Either source is enough: the reader's data or metadata mark, or the flag from the layout
    // check. The reader's calls can also return negative values for "not known", hence the test
    // for above 0.
    const bool encrypted = archive_entry_is_data_encrypted(entry) > 0 ||
                           archive_entry_is_metadata_encrypted(entry) > 0 ||
                           (facts != nullptr && (facts->flags & LAYOUT_FACT_ENCRYPTED) != 0);
    json_boolean(line, "encrypted", encrypted);
    if (archive_entry_mtime_is_set(entry))
        json_integer(line, "mtime", static_cast<long long>(archive_entry_mtime(entry)));
    else
        json_null(line, "mtime");
    // The reader's permission bits do not tell whether the archive stored any, so the flag
    // decides. The number is decimal: 0644 is printed as 420.
    if (facts != nullptr && (facts->flags & LAYOUT_FACT_UNIX_MODE) != 0)
        json_integer(line, "mode", static_cast<long long>(archive_entry_perm(entry)));
    else
        json_null(line, "mode");
    // The letter is ENTRY_LINK when the entry has a symbolic or hard link target, so other entries
    // print null here.
    const char *target = letter == ENTRY_LINK ? link_target(entry) : nullptr;
    if (target != nullptr)
        put_key(line, "link", target, std::strlen(target));
    else
        json_null(line, "link");
    return json_end(line);
}

int write_failed() {
    return report_write_failure(LIST_WRITE_FAILED);
}

int walk_entries(struct archive *reader, const archive_layout &layout, json_line &line) {
    for (size_t index = 0;; ++index) {
        archive_entry *entry = nullptr;
        const listed_header next = next_listed_header(reader, layout, index, &entry);
        if (next == LISTED_END) break;
        if (next == LISTED_FAILED) return LIST_HEADER_FAILED;
        const char *name = archive_entry_pathname(entry);
        // Tested before `describe`, which takes the name's length without a check.
        if (name == nullptr) return LIST_NO_PATHNAME;
        if (describe(line, entry, name, layout, layout_entry_facts(layout, index)) != 0) return LIST_NO_MEMORY;
        // The length is passed because the text has no terminating zero. A short count ends the
        // walk, with earlier lines possibly already printed.
        if (std::fwrite(line.text, 1, line.length, stdout) != line.length) return write_failed();
        archive_read_data_skip(reader);
    }
    // A description lost in the final flush is not a description.
    return std::fflush(stdout) == 0 ? LIST_OK : write_failed();
}

}  // namespace

int stat_entries(struct archive *reader, const archive_layout &layout) {
    json_line line{nullptr, 0, 0, false};
    // The buffer is owned here, so each early return inside the walk still leads to the one
    // release below.
    const int status = walk_entries(reader, layout, line);
    json_line_free(line);
    return status;
}

int stat_archive(archive_input &input, archive_layout &layout) {
    // Asks for the check that suits `stat`; unlike `list`, a complete layout still goes through
    // the reader, which supplies times, modes and link targets.
    const int status = guard_archive_layout(input, layout_request_for_stat(), layout, STAT_LAYOUT_OUTCOMES);
    if (status != 0) return status;
    return archive_input_attach(input, layout_headers_reader_plan(layout)) == 0 ? stat_entries(input.reader, layout)
                                                                                 : LIST_OPEN_FAILED;
}

int run_stat(const char *archive_path) {
    archive_input input = archive_input_open(archive_path);
    if (input.fd < 0) return LIST_OPEN_FAILED;
    archive_layout layout{};
    int status = stat_archive(input, layout);
    // Must come before the input is closed, and can turn a finished run into LIST_HEADER_FAILED
    // even though its lines are already out.
    status = unless_changed(input, status, {LIST_OK, LIST_OK}, WHAT, LIST_HEADER_FAILED);
    archive_input_close(input);
    // The layout outlives the input because it may hold the bytes the reader was given.
    archive_layout_free(layout);
    return status;
}
