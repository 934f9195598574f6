#include "cli/commands.h"
#include "cli/entry_line.h"
#include "cli/exit_status.h"
#include "sandbox/archive_input.h"

#include <archive.h>

#include <cstdio>
#include <cstdlib>

int list_entries(struct archive *reader) {
    for (;;) {
        archive_entry *entry = nullptr;
        const int result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF) break;
        if (result != ARCHIVE_OK) {
            report_archive_error("archive list failed", reader);
            return LIST_HEADER_FAILED;
        }
        entry_line line{nullptr, 0};
        const int made = make_entry_line(entry, line);
        if (made == ENTRY_LINE_NO_PATHNAME) return LIST_NO_PATHNAME;
        if (made != ENTRY_LINE_OK) return LIST_NO_MEMORY;
        const size_t written = std::fwrite(line.text, 1, line.length, stdout);
        std::free(line.text);
        if (written != line.length) return LIST_WRITE_FAILED;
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
