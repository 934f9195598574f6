/*
 * Runs the layout check on an opened archive, turns its result into a plan for the reader, and
 * holds each header the reader then returns to that layout. `guard_archive_layout` has to come
 * first, because it fills the `archive_layout` that the plans and the header walk read. A failure
 * is written as one line here and goes back as a status or as LISTED_FAILED. `unless_changed`
 * comes last, once the walk's status is known.
 */
#include "cli/layout_guard.h"

#include "layout/rar_layout.h"

#include <archive.h>

#include <cstdio>

namespace {

constexpr char ENCRYPTED_HEADERS_TEXT[] = "archive headers are encrypted";
constexpr char LIST_FAILED_WHAT[] = "archive list failed";

}  // namespace

void report_header_failure(struct archive *reader, const archive_layout &layout) {
    if (layout.headers_encrypted)
        report_failure_text(LIST_FAILED_WHAT, ENCRYPTED_HEADERS_TEXT);
    else
        report_archive_error("archive list failed", reader);
}

listed_header next_listed_header(struct archive *reader, const archive_layout &layout, size_t index,
                                 struct archive_entry **entry) {
    const int result = archive_read_next_header(reader, entry);
    layout_refusal refusal = LAYOUT_OK;
    if (result == ARCHIVE_EOF) {
        // At the end of the archive `index` equals the number of entries already returned. A ZIP
        // table of 5 entries with a reader that stops after 4 arrives here with 4 and fails.
        refusal = layout_count_disagrees(layout, index);
        if (refusal == LAYOUT_OK) return LISTED_END;
    } else if (result != ARCHIVE_OK) {
        report_header_failure(reader, layout);
        return LISTED_FAILED;
    } else {
        refusal = layout_entry_disagrees(layout, index, *entry);
        if (refusal == LAYOUT_OK) return LISTED_ENTRY;
    }
    // The returned status is dropped, so the 0 means nothing; the caller chooses its own status on
    // LISTED_FAILED.
    report_refusal(LIST_FAILED_WHAT, refusal, 0);
    return LISTED_FAILED;
}

reader_plan layout_reader_plan(const archive_layout &layout, long long central_record) {
    reader_plan plan{};
    plan.bytes = layout_whole_file(layout);
    if (layout.kind == LAYOUT_ZIP) {
        plan.formats = READER_ZIP;
        plan.end_record = layout.end_record;
        plan.central_directory = layout.directory_start;
        plan.central_record = central_record;
    } else if (layout.kind == LAYOUT_RAR) {
        plan.formats = layout.rar_version == RAR_VERSION_5 ? READER_RAR5 : READER_RAR;
    }
    return plan;
}

reader_plan layout_headers_reader_plan(const archive_layout &layout) {
    reader_plan plan = layout_reader_plan(layout);
    plan.headers_only = true;
    return plan;
}

int unless_changed(const archive_input &input, int status, const int (&succeeded)[2], const char *what, int changed) {
    // A failed run keeps its own status and line; the file is compared only after success, so a
    // run reports one failure, not two.
    if (status != succeeded[0] && status != succeeded[1]) return status;
    if (archive_input_unchanged(input)) return status;
    report_failure_text(what, ARCHIVE_CHANGED_TEXT);
    return changed;
}

int report_refusal(const char *what, layout_refusal refusal, int status) {
    report_failure_text(what, layout_refusal_text(refusal));
    return status;
}

int guard_archive_layout(const archive_input &input, const layout_request &request, archive_layout &layout,
                         const layout_outcomes &outcomes) {
    const layout_refusal refusal = archive_layout_check_file(input.fd, input.size, request, layout);
    if (refusal == LAYOUT_OK) return 0;
    return report_refusal(outcomes.what, refusal, refusal == LAYOUT_NO_MEMORY ? outcomes.no_memory : outcomes.refused);
}
