#include "layout/archive_layout.h"

#include "cli/entry_key.h"
#include "layout/layout_bytes.h"
#include "layout/rar_layout.h"
#include "layout/zip_layout.h"
#include "sandbox/read_window.h"

#include <archive_entry.h>

#include <cstdlib>
#include <cstring>

namespace {

uint32_t name_hash(const char *name, size_t length) {
    uint32_t hash = 2166136261U;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619U;
    return hash;
}

int check(layout_bytes &bytes, archive_layout &layout, const char **refusal) {
    const int64_t end = zip_find_end_record(bytes);
    if (bytes.read_failed) return LAYOUT_READ_FAILED;
    int version = 0;
    const int64_t mark = rar_find_mark(bytes, &version);
    if (bytes.read_failed) return LAYOUT_READ_FAILED;
    // A file that the end-record readers take for a ZIP is checked as one,
    // whatever else it holds: a RAR archive before it is then refused as
    // bytes outside its entries.
    if (end >= 0 && (mark < 0 || zip_end_record_leads_somewhere(bytes, end)))
        return zip_layout_check(bytes, end, layout, refusal);
    if (bytes.read_failed) return LAYOUT_READ_FAILED;
    if (mark >= 0) {
        layout.kind = LAYOUT_RAR;
        return rar_layout_check(bytes, mark, version, refusal);
    }
    // Local headers without an end record: only the readers that walk
    // local headers see entries; the others see no archive.
    const unsigned char *p = layout_bytes_at(bytes, 0, 2);
    if (p != nullptr && p[0] == 'P' && p[1] == 'K') {
        *refusal = LAYOUT_NO_END_RECORD;
        return LAYOUT_REFUSED;
    }
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}

}  // namespace

int archive_layout_check(read_window &window, archive_layout &layout, const char **refusal) {
    layout = archive_layout{LAYOUT_OTHER, nullptr, 0};
    char *scratch = static_cast<char *>(std::malloc(LAYOUT_SCRATCH_SIZE));
    if (scratch == nullptr) return LAYOUT_NO_MEMORY;
    layout_bytes bytes{&window, scratch, window.file_size, false};
    const int result = check(bytes, layout, refusal);
    std::free(scratch);
    if (result != LAYOUT_OK) archive_layout_free(layout);
    return result;
}

int archive_layout_check_file(int fd, int64_t size, archive_layout &layout, const char **refusal) {
    layout = archive_layout{LAYOUT_OTHER, nullptr, 0};
    read_window *window = read_window_new(fd, size);
    if (window == nullptr) return LAYOUT_NO_MEMORY;
    const int result = archive_layout_check(*window, layout, refusal);
    read_window_free(window);
    return result;
}

void archive_layout_free(archive_layout &layout) {
    std::free(layout.entries);
    layout = archive_layout{LAYOUT_OTHER, nullptr, 0};
}

const char *layout_entry_disagrees(const archive_layout &layout, size_t index, archive_entry *entry) {
    if (layout.kind != LAYOUT_ZIP) return nullptr;
    if (index >= layout.count) return LAYOUT_READER_DISAGREES;
    const layout_entry &e = layout.entries[index];
    const char letter = entry_type_letter(entry);
    if ((letter == 'D') != (e.directory != 0)) return LAYOUT_READER_DISAGREES;
    const char *name = archive_entry_pathname(entry);
    if (e.name_compared && name != nullptr) {
        const size_t length = std::strlen(name);
        if (length != e.name_length || name_hash(name, length) != e.name_hash) return LAYOUT_READER_DISAGREES;
    }
    if (letter == 'F' && archive_entry_size_is_set(entry) &&
        static_cast<uint64_t>(archive_entry_size(entry)) != e.uncompressed_size)
        return LAYOUT_READER_DISAGREES;
    return nullptr;
}

const char *layout_count_disagrees(const archive_layout &layout, size_t seen) {
    if (layout.kind != LAYOUT_ZIP || seen == layout.count) return nullptr;
    return LAYOUT_READER_DISAGREES;
}
