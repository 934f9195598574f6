// The archive commands. Each returns its exit status (cli/exit_status.h).
#pragma once

#include <cstddef>

struct archive;
struct archive_input;
struct archive_layout;

// `list <archive>`: one line per entry, "%c\t%lld\t%s\n".
int run_list(const char *archive_path);

// `cat <archive> <entry-key>`: the first entry with that name, to descriptor 1.
int run_cat(const char *archive_path, const char *key_text);

// `dump <archive>`: every entry's line and, for regular entries, its data in
// chunks ("LENGTH\n" and the bytes), closed by "0\n" or "!MESSAGE\n".
int run_dump(const char *archive_path);

// `stat <archive>`: one JSON object a line per entry, describing it
// without reading its data; `list`'s statuses.
int run_stat(const char *archive_path);

// The commands from the opened archive on: the layout check, the reader
// made as the check's plan says, and the walk (or the short way of a
// complete ZIP archive). `input` and `layout` stay the caller's to
// release, so that a run the archive library ends leaves them there.
int list_archive(archive_input &input, archive_layout &layout);
int cat_archive(archive_input &input, archive_layout &layout, const char *name, size_t length);
int dump_archive(archive_input &input, archive_layout &layout);
int stat_archive(archive_input &input, archive_layout &layout);

// The loops behind them, over a reader that is already open, holding every
// entry the reader hands out to the archive's checked layout, which has its
// table. The run_ functions open the reader through the sandbox and check
// the layout; these take any reader and layout.
int list_entries(struct archive *reader, const archive_layout &layout);
int cat_entry(struct archive *reader, const archive_layout &layout, const char *name, size_t length);
int dump_entries(struct archive *reader, const archive_layout &layout);
int stat_entries(struct archive *reader, const archive_layout &layout);

// The same outcomes for a complete ZIP archive (layout.complete), whose
// check knows all that the reader would say of every entry: `list` prints
// the central directory without the reader, and `cat` has a reader of its
// own read the one entry the check found by name (layout_request.wanted).
int list_central_directory(const archive_layout &layout);
int cat_found_entry(const archive_input &input, const archive_layout &layout, const char *name, size_t length);
