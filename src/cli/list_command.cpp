#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "sandbox/archive_input.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int list_entries(struct archive *reader) {
    for (;;) {
        archive_entry *entry = nullptr;
        const int result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF) break;
        if (result != ARCHIVE_OK) {
            report_archive_error("archive list failed", reader);
            return LIST_HEADER_FAILED;
        }
        const char *name = archive_entry_pathname(entry);
        if (name == nullptr) return LIST_NO_PATHNAME;
        char *key = encode_entry_key(name, std::strlen(name));
        if (key == nullptr) return LIST_NO_MEMORY;
        const long long size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        const int written = std::printf("%c\t%lld\t%s\n", entry_type_letter(entry), size, key);
        std::free(key);
        if (written < 0) return LIST_WRITE_FAILED;
        archive_read_data_skip(reader);
    }
    // A listing lost in the final flush is not a listing.
    return std::fflush(stdout) == 0 ? LIST_OK : LIST_WRITE_FAILED;
}

int run_list(const char *archive_path) {
    archive_input input = archive_input_open(archive_path);
    if (input.reader == nullptr) return LIST_OPEN_FAILED;
    const int status = list_entries(input.reader);
    archive_input_close(input);
    return status;
}
