// What fuzz_archive checks in the commands' output: a listing and a dump
// read back into their entries, and what the three commands must agree on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The status the tool ends with when libarchive ends the process for want
// of memory (exit(1)), which the fuzz target takes for a command's status.
constexpr int LIBARCHIVE_NO_MEMORY_STATUS = 1;

// One "%c\t%lld\t%s\n" line of `list` or `dump`; the views point into the
// text it was read from.
struct listed_entry {
    std::string_view line;  // with its line break
    char type;
    long long size;
    std::string_view key;
};

struct listing_view {
    std::vector<listed_entry> entries;
};

// A dumped entry: its line and, for an 'F' entry, its data and how the data
// ended: complete ("0"), failed ("!MESSAGE") or not at all (cut).
struct dumped_entry {
    listed_entry entry;
    std::string data;
    bool complete;
    bool failed;
    std::string_view failure;  // the MESSAGE of a failed entry
};

struct dump_view {
    std::vector<dumped_entry> entries;
    bool cut;  // the text ends inside an entry (the run ended early)
};

// Reads `text` as a listing. False when a line is malformed (type letter,
// size or key) or the text does not end with a line break.
bool parse_listing(std::string_view text, listing_view &view);

// Reads `text` as a dump. False when it is malformed: a line as above, a
// chunk length outside 1..65536, a chunk shorter than 65536 that is not the
// last of its entry, or anything else where a line or chunk belongs. A text
// that ends inside an entry is read up to there, with `cut` set.
bool parse_dump(std::string_view text, dump_view &view);

// The last 'F' entry of the listing, or nullptr.
const listed_entry *last_regular_entry(const listing_view &listing);

// Traps unless the statuses and outputs agree: a dump that ends cut or
// without its entries whole only after a run ended early; the dump's lines
// are the listing's as long as the data of every entry before was read;
// a complete entry holds as many bytes as it declares; `cat` given
// `cat_key` stops where `list` shows the first entry of that name, or ends
// as `list` ended when it shows none; and when both `cat` and the dump read
// that entry, they give the same bytes and the same outcome.
void check_agreement(int list_status, const listing_view &listing, int dump_status, const dump_view &dump,
                     int cat_status, std::string_view cat_key, const std::string &cat_output);
