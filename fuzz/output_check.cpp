#include "output_check.h"

#include "cli/entry_data.h"
#include "cli/exit_status.h"
#include "decode_budget.h"

#include <charconv>
#include <cstddef>

namespace {

constexpr std::string_view KEY_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr std::string_view ENTRY_TYPES = "FDLS";

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

// The next line of `text` from `at`, without its line break; false when
// no line break follows.
bool next_line(std::string_view text, size_t &at, std::string_view &line) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
}

// "%c\t%lld\t%s" without its line break.
bool parse_entry_line(std::string_view line, listed_entry &entry) {
    if (line.size() < 4 || ENTRY_TYPES.find(line[0]) == std::string_view::npos || line[1] != '\t')
        return false;
    const size_t tab = line.find('\t', 2);
    if (tab == std::string_view::npos) return false;
    const char *first = line.data() + 2;
    const char *last = line.data() + tab;
    long long size = 0;
    const auto [end, error] = std::from_chars(first, last, size);
    if (error != std::errc() || end != last || first == last) return false;
    const std::string_view key = line.substr(tab + 1);
    if (key.size() % 4 != 0 || key.find_first_not_of(KEY_ALPHABET) != std::string_view::npos) return false;
    entry = listed_entry{std::string_view(line.data(), line.size() + 1), line[0], size, key};
    return true;
}

// A chunk's length line: a decimal from 1 to COPY_BUFFER_SIZE, no leading zero.
bool parse_chunk_length(std::string_view line, size_t &length) {
    if (line.empty() || line[0] == '0') return false;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), length);
    return error == std::errc() && end == line.data() + line.size() && length <= COPY_BUFFER_SIZE;
}

// The framed data of an 'F' entry from `at`; false when malformed. Sets
// view.cut when the text ends first.
bool parse_entry_data(std::string_view text, size_t &at, dumped_entry &entry, dump_view &view) {
    bool short_chunk_seen = false;
    for (;;) {
        std::string_view line;
        if (!next_line(text, at, line)) {
            view.cut = true;
            return true;
        }
        if (line == "0") {
            entry.complete = true;
            return true;
        }
        if (!line.empty() && line[0] == '!') {
            entry.failed = true;
            entry.failure = line.substr(1);
            return true;
        }
        size_t length = 0;
        if (short_chunk_seen || !parse_chunk_length(line, length)) return false;
        if (text.size() - at < length) {
            view.cut = true;
            return true;
        }
        entry.data.append(text.data() + at, length);
        at += length;
        short_chunk_seen = length < COPY_BUFFER_SIZE;
    }
}

bool failed_early(int status) {
    return status == LIBARCHIVE_NO_MEMORY_STATUS;
}

// The listing status that goes with a dump status when no data failed.
int list_status_of_dump(int dump_status) {
    switch (dump_status) {
    case DUMP_OK:
        return LIST_OK;
    case DUMP_NO_PATHNAME:
        return LIST_NO_PATHNAME;
    case DUMP_NO_MEMORY:
        return LIST_NO_MEMORY;
    case DUMP_HEADER_FAILED:
        return LIST_HEADER_FAILED;
    default:
        return -1;
    }
}

}  // namespace

bool parse_listing(std::string_view text, listing_view &view) {
    view.entries.clear();
    size_t at = 0;
    while (at < text.size()) {
        std::string_view line;
        listed_entry entry{};
        if (!next_line(text, at, line) || !parse_entry_line(line, entry)) return false;
        view.entries.push_back(entry);
    }
    return true;
}

bool parse_dump(std::string_view text, dump_view &view) {
    view.entries.clear();
    view.cut = false;
    size_t at = 0;
    while (at < text.size() && !view.cut) {
        std::string_view line;
        if (!next_line(text, at, line)) {
            view.cut = true;
            break;
        }
        dumped_entry entry{};
        if (!parse_entry_line(line, entry.entry)) return false;
        if (entry.entry.type == 'F' && !parse_entry_data(text, at, entry, view)) return false;
        view.entries.push_back(entry);
    }
    return true;
}

const listed_entry *last_regular_entry(const listing_view &listing) {
    for (size_t i = listing.entries.size(); i > 0; --i)
        if (listing.entries[i - 1].type == 'F') return &listing.entries[i - 1];
    return nullptr;
}

void check_agreement(int list_status, const listing_view &listing, int dump_status, const dump_view &dump,
                     int cat_status, std::string_view cat_key, const std::string &cat_output) {
    // The dump on its own. It is written whole up to its status, but for a
    // run that libarchive ended early (its buffer never written out).
    if (!failed_early(dump_status) && dump_status != DUMP_WRITE_FAILED) expect(!dump.cut);
    size_t failed_entries = 0;
    size_t first_failed = dump.entries.size();  // the first entry whose data is not whole
    for (size_t i = 0; i < dump.entries.size(); ++i) {
        const dumped_entry &entry = dump.entries[i];
        if (entry.entry.type != 'F') continue;
        if (entry.complete && entry.entry.size != -1)
            expect(static_cast<long long>(entry.data.size()) == entry.entry.size);
        if (!entry.complete && first_failed == dump.entries.size()) first_failed = i;
        if (entry.failed) ++failed_entries;
    }
    if (dump_status == DUMP_OK) expect(failed_entries == 0);
    if (dump_status == DUMP_DATA_FAILED) expect(failed_entries > 0);

    // The listing against the dump: the same lines while the dump read
    // every entry's data whole; with every entry whole, the same end.
    const size_t common = dump.entries.size() < listing.entries.size() ? dump.entries.size()
                                                                        : listing.entries.size();
    for (size_t i = 0; i < common && i <= first_failed; ++i)
        expect(dump.entries[i].entry.line == listing.entries[i].line);
    if (first_failed == dump.entries.size() && !failed_early(list_status) && !failed_early(dump_status) &&
        list_status_of_dump(dump_status) >= 0) {
        expect(list_status == list_status_of_dump(dump_status));
        expect(listing.entries.size() == dump.entries.size());
    }

    // `cat` walks the entries as `list` does, up to the first with its name,
    // or to where `list` ended.
    if (failed_early(list_status) || failed_early(cat_status)) return;
    size_t first = 0;
    while (first < listing.entries.size() && listing.entries[first].key != cat_key) ++first;
    if (first == listing.entries.size()) {
        if (list_status == LIST_NO_PATHNAME) expect(cat_status == CAT_NO_PATHNAME);
        if (list_status == LIST_OK || list_status == LIST_HEADER_FAILED) expect(cat_status == CAT_NOT_FOUND);
        return;
    }
    if (listing.entries[first].type != 'F') {
        expect(cat_status == CAT_NOT_REGULAR);
        return;
    }
    expect(cat_status == CAT_OK || cat_status == CAT_READ_FAILED);
    // Its data against the dump's, where the dump reached that entry with
    // all data before it whole and the dump's own budget left it whole.
    if (first >= dump.entries.size() || first > first_failed) return;
    const dumped_entry &dumped = dump.entries[first];
    if (!dumped.complete && !dumped.failed) return;  // cut
    if (dumped.failed && dumped.failure == DECODE_BUDGET_TEXT) return;
    expect(dumped.complete == (cat_status == CAT_OK));
    expect(dumped.data == cat_output);
}
