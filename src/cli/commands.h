// The two archive commands. Each returns its exit status (cli/exit_status.h).
#pragma once

#include <cstddef>

struct archive;

// `list <archive>`: one line per entry, "%c\t%lld\t%s\n".
int run_list(const char *archive_path);

// `cat <archive> <entry-key>`: the first entry with that name, to descriptor 1.
int run_cat(const char *archive_path, const char *key_text);

// The loops behind them, over a reader that is already open. `run_list` and
// `run_cat` open it through the sandbox; these take any reader.
int list_entries(struct archive *reader);
int cat_entry(struct archive *reader, const char *name, size_t length);
