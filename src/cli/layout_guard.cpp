#include "cli/layout_guard.h"

#include <cstdio>

namespace {

constexpr char ENCRYPTED_HEADERS_TEXT[] = "archive headers are encrypted";

}  // namespace

void report_header_failure(struct archive *reader, const archive_layout &layout) {
    if (layout.headers_encrypted)
        report_failure_text("archive list failed", ENCRYPTED_HEADERS_TEXT);
    else
        report_archive_error("archive list failed", reader);
}

int guard_archive_layout(const archive_input &input, const layout_request &request, archive_layout &layout,
                         const layout_outcomes &outcomes) {
    const char *refusal = nullptr;
    switch (archive_layout_check_file(input.fd, input.size, request, layout, &refusal)) {
    case LAYOUT_OK:
        return 0;
    case LAYOUT_REFUSED:
        report_failure_text(outcomes.what, refusal);
        return outcomes.refused;
    case LAYOUT_NO_MEMORY:
        report_failure_text(outcomes.what, "No memory");
        return outcomes.no_memory;
    case LAYOUT_READ_FAILED:
    default:
        report_failure_text(outcomes.what, LAYOUT_CANNOT_BE_READ);
        return outcomes.refused;
    }
}
