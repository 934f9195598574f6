#include "cli/commands.h"
#include "cli/dump_framing.h"
#include "cli/entry_data.h"
#include "cli/entry_key.h"
#include "cli/entry_line.h"
#include "cli/exit_status.h"
#include "cli/layout_guard.h"
#include "cli/standard_output.h"
#include "sandbox/archive_input.h"
#include "entry/entry_type.h"

#include <archive.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Lines and small chunks of many entries leave in one write. A full chunk
// never fits beside its length line, so it leaves in place together with
// what was gathered, in one writev, as `cat` would write it.
constexpr size_t OUTPUT_BUFFER_SIZE = 65536;
static_assert(OUTPUT_BUFFER_SIZE <= COPY_BUFFER_SIZE, "a full chunk is written in place");

// The run's two buffers: one for the chunks copy_entry_data gathers, one
// for what waits to be written. Taken once, not once per entry.
struct dump_buffers {
    char chunk[COPY_BUFFER_SIZE];
    char output[OUTPUT_BUFFER_SIZE];
};

constexpr char WHAT[] = "archive list failed";
constexpr layout_outcomes DUMP_LAYOUT_OUTCOMES{WHAT, DUMP_HEADER_FAILED, DUMP_NO_MEMORY};

int write_failed() {
    return report_write_failure(DUMP_WRITE_FAILED);
}

// Ends the run with `status` once what was gathered is written.
int finish(output_buffer &out, int status) {
    return output_flush(out) == 0 ? status : write_failed();
}

// The data of the reader's current entry, a regular file, and the line that
// closes it; sets `failed` when that line says the data is not whole.
// Returns 0, or -1 when writing failed.
int put_entry_data(output_buffer &out, char *chunk_buffer, struct archive *reader, archive_entry *entry,
                   bool &failed) {
    const int outcome = copy_entry_data(reader, entry, chunk_buffer, put_data_chunk, &out);
    if (outcome == ENTRY_DATA_SINK_FAILED) return -1;
    if (outcome == ENTRY_DATA_COMPLETE) return put_data_complete(out);
    failed = true;
    return put_data_failure(out, entry_data_failure_text(reader, outcome));
}

// Ends the run as a header failure for `refusal`, once what was gathered is written.
int differs(output_buffer &out, layout_refusal refusal) {
    if (output_flush(out) != 0) return write_failed();
    return report_refusal(WHAT, refusal, DUMP_HEADER_FAILED);
}

}  // namespace

int dump_entries(struct archive *reader, const archive_layout &layout) {
    dump_buffers buffers;
    output_buffer out{buffers.output, sizeof buffers.output, 0};
    bool data_failed = false;
    for (size_t index = 0;; ++index) {
        archive_entry *entry = nullptr;
        const int result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF) {
            const layout_refusal refusal = layout_count_disagrees(layout, index);
            if (refusal != LAYOUT_OK) return differs(out, refusal);
            break;
        }
        if (result != ARCHIVE_OK) {
            if (output_flush(out) != 0) return write_failed();
            report_header_failure(reader, layout);
            return DUMP_HEADER_FAILED;
        }
        const layout_refusal refusal = layout_entry_disagrees(layout, index, entry);
        if (refusal != LAYOUT_OK) return differs(out, refusal);
        entry_line line{nullptr, 0};
        const int made = make_entry_line(entry, line);
        if (made == ENTRY_LINE_NO_PATHNAME) return finish(out, DUMP_NO_PATHNAME);
        if (made != ENTRY_LINE_OK) return finish(out, DUMP_NO_MEMORY);
        const int put = output_put(out, line.text, line.length);
        std::free(line.text);
        if (put != 0) return write_failed();
        if (entry_type_letter(entry) != ENTRY_FILE) {
            archive_read_data_skip(reader);
            continue;
        }
        if (put_entry_data(out, buffers.chunk, reader, entry, data_failed) != 0) return write_failed();
    }
    return finish(out, data_failed ? DUMP_DATA_FAILED : DUMP_OK);
}

int dump_archive(archive_input &input, archive_layout &layout) {
    const int status = guard_archive_layout(input, layout_request_for_dump(), layout, DUMP_LAYOUT_OUTCOMES);
    if (status != 0) return status;
    return archive_input_attach(input, layout_reader_plan(layout)) == 0 ? dump_entries(input.reader, layout)
                                                                         : DUMP_OPEN_FAILED;
}

int run_dump(const char *archive_path) {
    archive_input input = archive_input_open(archive_path);
    if (input.fd < 0) return DUMP_OPEN_FAILED;
    archive_layout layout{};
    int status = dump_archive(input, layout);
    status = unless_changed(input, status, {DUMP_OK, DUMP_DATA_FAILED}, WHAT, DUMP_HEADER_FAILED);
    archive_input_close(input);
    archive_layout_free(layout);
    return status;
}
