// libFuzzer target: the layout check alone over arbitrary bytes, read
// through a read window from a memory file as the tool reads its archive.
// Every result must be one of the check's, a refusal must carry its text,
// and an accepted ZIP table must be what the check promises: one entry per
// central record, a name's length and type as its bytes say. Where the
// check finds the archive complete, its listing must be there to read.
#include "layout/archive_layout.h"
#include "memory_file.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int archive_fd = -1;

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    archive_fd = memfd_create("fuzz-layout", MFD_CLOEXEC);
    if (archive_fd < 0) std::abort();
    return 0;
}

static layout_request table_and_rows() {
    layout_request request = layout_request_for_dump();
    request.rows = true;
    return request;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fill_memory_file(archive_fd, data, size)) return 0;
    archive_layout layout{};
    const layout_refusal result =
        archive_layout_check_file(archive_fd, static_cast<int64_t>(size), table_and_rows(), layout);
    expect(result < LAYOUT_REFUSAL_COUNT && result != LAYOUT_READ_FAILED && result != LAYOUT_NO_MEMORY);
    if (result != LAYOUT_OK) {
        const char *text = layout_refusal_text(result);
        expect(text != nullptr && std::strlen(text) > 0);
        expect(layout.entries == nullptr && layout.count == 0);
        return 0;
    }
    expect(layout.kind == LAYOUT_ZIP || layout.entries == nullptr);
    // Each entry takes a central record (46 bytes and its name) and a local
    // header (30 bytes and its name).
    size_t least = 0;
    for (size_t i = 0; i < layout.count; ++i) {
        const layout_entry &e = layout.entries[i];
        expect(e.letter == 'F' || e.letter == 'D' || e.letter == 'L' || e.letter == 'S');
        expect(e.letter != 'D' || e.name_length > 0);
        expect((e.compared & ~(LAYOUT_NAME_COMPARED | LAYOUT_TARGET_COMPARED)) == 0);
        expect((e.compared & LAYOUT_TARGET_COMPARED) == 0 || e.letter == 'L');
        least += 76 + 2 * static_cast<size_t>(e.name_length);
    }
    expect(least + (layout.count > 0 ? 22 : 0) <= size);
    if (layout.complete) {
        int64_t cursor = layout.directory_start;
        for (size_t i = 0; i < layout.count; ++i) {
            layout_listed e{};
            expect(layout_next_listed(layout, i, &cursor, e));
            expect(e.name_length == layout.entries[i].name_length && e.size >= 0);
            expect(e.letter == 'F' || e.letter == 'D' || e.letter == 'S');
            expect(e.letter == layout.entries[i].letter);
        }
    }
    archive_layout_free(layout);
    return 0;
}
