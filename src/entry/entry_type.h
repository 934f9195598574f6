// The one-letter type of an entry, as `list`, `dump` and `stat` print it
// and as the layout check predicts it.
#pragma once

struct archive_entry;

constexpr char ENTRY_FILE = 'F';       // a regular file, or an entry without a type
constexpr char ENTRY_DIRECTORY = 'D';
constexpr char ENTRY_LINK = 'L';       // a symbolic or hard link, with its target
constexpr char ENTRY_OTHER = 'S';      // a socket, device, named pipe or link without a target

// The letter of an entry the archive reader handed out.
char entry_type_letter(archive_entry *entry);
