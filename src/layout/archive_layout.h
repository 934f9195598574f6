// The archive's layout, checked from its bytes before the archive reader
// walks it: one archive per file, every byte read once, local headers that
// agree with the central directory, and one type and one name per entry.
// A file that other common readers (unzip, 7-Zip, Python's zipfile, Java's
// streaming reader, unar, the RAR tools) could read otherwise than the
// archive reader is refused with a fixed text.
//
// For a ZIP archive the check also yields a table of its entries in
// local-header order, the order in which the archive reader hands them out;
// the commands hold every entry the reader gives them to that table.
#pragma once

#include "layout/layout_refusal.h"

#include <cstddef>
#include <cstdint>

struct archive_entry;
struct layout_bytes;

// What the table keeps of a ZIP entry: what the archive reader's entry must
// be. Where it lies, its sizes, method and flags are checked against the
// local header on the way and not kept: a table of 100,000 entries takes
// 800 KB.
struct layout_entry {
    // layout_entry_hash of the name's bytes, when the reader hands the name
    // out as those bytes, and of a link's target, when it hands that out so.
    uint32_t hash;
    uint16_t name_length;
    char letter;        // the type letter the reader gives it (entry/entry_type.h)
    uint8_t compared;   // LAYOUT_NAME_COMPARED, LAYOUT_TARGET_COMPARED
};
static_assert(sizeof(layout_entry) == 8, "the table costs 8 bytes an entry");

constexpr uint8_t LAYOUT_NAME_COMPARED = 1;
constexpr uint8_t LAYOUT_TARGET_COMPARED = 2;

// What a listing prints of an entry of a complete ZIP archive (below), as
// the check decided it: 8 bytes an entry.
struct layout_row {
    uint64_t size : 56;
    uint64_t letter : 8;  // its type letter (entry/entry_type.h)
};
static_assert(sizeof(layout_row) == 8, "a row costs 8 bytes an entry");
// A larger entry has no row: the archive reader lists the archive.
constexpr uint64_t LAYOUT_ROW_LARGEST_SIZE = (uint64_t{1} << 56) - 1;

// What the check read of an entry that the archive reader does not hand
// out (its packed size, method, encryption and system), for a command that
// describes entries without reading them: 16 bytes an entry.
struct layout_facts {
    uint64_t packed;  // the stored size of its data
    uint16_t method;  // ZIP: the method number; RAR v4: the method byte (0x30 to 0x35); RAR5: 0 to 5
    uint8_t flags;    // LAYOUT_FACT_*
    uint8_t unused[5];
};
static_assert(sizeof(layout_facts) == 16, "the facts cost 16 bytes an entry");

constexpr uint8_t LAYOUT_FACT_ENCRYPTED = 1;  // the entry's data is encrypted
// The archive records permission bits of its own for the entry (a Unix
// system made it); otherwise the archive reader makes its mode up.
constexpr uint8_t LAYOUT_FACT_UNIX_MODE = 2;

enum layout_kind : uint8_t {
    LAYOUT_OTHER,  // neither a ZIP nor a RAR file: nothing checked
    LAYOUT_ZIP,
    LAYOUT_RAR,
};

// What a command asks of the check besides the check itself.
struct layout_request {
    // The table even where the check knows all the reader would say (a
    // complete ZIP archive, below): for a command that reads every entry
    // through the reader all the same.
    bool table = false;
    // The listing rows of a complete ZIP archive, for a command that lists
    // it from them.
    bool rows = false;
    // A name (`wanted_length` bytes) to look for in a complete ZIP archive.
    const char *wanted = nullptr;
    size_t wanted_length = 0;
    // The facts of every entry (layout_facts), in the order the archive
    // reader hands the entries out.
    bool facts = false;
};

// The requests of the commands: `list` lists a complete archive from its
// rows, `dump` reads every entry through the reader, `cat` looks for one.
inline layout_request layout_request_for_list() {
    layout_request request;
    request.rows = true;
    return request;
}
inline layout_request layout_request_for_dump() {
    layout_request request;
    request.table = true;
    return request;
}
// `stat` reads every entry's header through the reader, as `dump` does,
// and takes the rest from the check.
inline layout_request layout_request_for_stat() {
    layout_request request = layout_request_for_dump();
    request.facts = true;
    return request;
}
inline layout_request layout_request_for_cat(const char *name, size_t length) {
    layout_request request;
    request.wanted = name;
    request.wanted_length = length;
    return request;
}

struct archive_layout {
    layout_kind kind = LAYOUT_OTHER;
    // ZIP: the table, in local-header order, from the allocator; left out
    // (nullptr) for a complete archive unless the request asked for it.
    layout_entry *entries = nullptr;
    size_t count = 0;
    bool headers_encrypted = false;  // RAR: the headers after the main one are encrypted
    // ZIP: the check knows all that the archive reader would say of each
    // entry in a listing: its name (the same bytes in both headers), that
    // its header reads without a warning, its type letter and its size.
    // The central directory lists the entries in local-header order. The
    // entries can then be listed from the central directory and the rows
    // (layout_next_listed) and one entry read alone.
    bool complete = false;
    layout_row *rows = nullptr;  // complete, and asked for: the rows, from the allocator
    // Complete: where the central directory header of the first entry named
    // `wanted` starts, or -1.
    int64_t wanted_central_offset = -1;
    // The file's bytes the check read: kept for layout_next_listed (a
    // complete archive), and for the reader when the file was read whole.
    layout_bytes *names = nullptr;
    int64_t directory_start = 0;  // ZIP: where the central directory starts
    int64_t end_record = -1;      // ZIP: where the end of central directory record starts
    int rar_version = 0;          // RAR: RAR_VERSION_4 or RAR_VERSION_5 (layout/rar_layout.h)
    // Asked for: the facts of the first `fact_count` entries, from the
    // allocator (a ZIP archive: all `count`; a RAR archive: its file headers).
    layout_facts *facts = nullptr;
    size_t fact_count = 0;
};

// The file's bytes when the check read them whole (a small file), or nullptr.
const char *layout_whole_file(const archive_layout &layout);

// Checks the open file `fd` of `size` bytes, read with pread through read
// windows of its own (sandbox/read_window.h), with what `request` asks. On
// LAYOUT_OK fills `layout`, which the caller releases with
// archive_layout_free; on every other conclusion `layout` is left empty.
layout_refusal archive_layout_check_file(int fd, int64_t size, const layout_request &request, archive_layout &layout);

void archive_layout_free(archive_layout &layout);

// The facts of the `index`-th entry the reader handed out, or nullptr when
// the check has none for it (not asked for, another format, or past them).
const layout_facts *layout_entry_facts(const archive_layout &layout, size_t index);

// LAYOUT_OK when the `index`-th entry that the archive reader handed out is
// the table's entry of that index (name, type letter and link target, as
// far as the table knows them), or LAYOUT_READER_DISAGREES. Always
// LAYOUT_OK for a file other than a ZIP archive; a ZIP archive's check
// must have made the table (layout_request).
layout_refusal layout_entry_disagrees(const archive_layout &layout, size_t index, archive_entry *entry);

// The hash the table keeps of a name's bytes.
uint32_t layout_name_hash(const unsigned char *name, size_t length);

// The hash the table keeps of an entry: of its name (when `compared` has
// LAYOUT_NAME_COMPARED) and of its link target, whose layout_name_hash is
// `target_hash` (LAYOUT_TARGET_COMPARED).
uint32_t layout_entry_hash(const unsigned char *name, size_t name_length, uint32_t target_hash, uint8_t compared);

// LAYOUT_OK when the reader ended after `seen` entries and so does the table.
layout_refusal layout_count_disagrees(const archive_layout &layout, size_t seen);

// An entry as a listing shows it.
struct layout_listed {
    const unsigned char *name = nullptr;  // name_length bytes, valid until the next call
    size_t name_length = 0;
    char letter = 0;  // its type letter (entry/entry_type.h)
    int64_t size = 0;
};

// For a complete ZIP archive whose rows were asked for: the `index`-th
// entry, whose central directory header starts at *cursor
// (layout.directory_start for the first, then where the last call left
// it), and *cursor moved to the next. False when it cannot be read again;
// call it for each index below layout.count in turn.
bool layout_next_listed(const archive_layout &layout, size_t index, int64_t *cursor, layout_listed &listed);
