#include "layout/archive_layout.h"

#include "entry/entry_type.h"
#include "layout/layout_bytes.h"
#include "layout/rar_facts.h"
#include "layout/rar_layout.h"
#include "layout/zip_layout.h"
#include "sandbox/read_window.h"

#include <archive_entry.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Files up to this size are read whole, once.
constexpr size_t WHOLE_FILE_LIMIT = 262144;

layout_refusal check(layout_bytes &bytes, layout_bytes &entries, const layout_request &request,
                     archive_layout &layout) {
    const zip_end_location found = zip_find_end_record(bytes);
    if (bytes.read_failed) return LAYOUT_READ_FAILED;
    int version = 0;
    const int64_t mark = rar_find_mark(bytes, &version);
    if (bytes.read_failed) return LAYOUT_READ_FAILED;
    // A file that the end-record readers take for a ZIP is checked as one,
    // whatever else it holds: a RAR archive before it is then refused as
    // bytes outside its entries.
    if (found.end >= 0 && (mark < 0 || zip_end_record_leads_somewhere(bytes, found.end)))
        return zip_layout_check(bytes, entries, found, request, layout);
    if (bytes.read_failed) return LAYOUT_READ_FAILED;
    if (mark >= 0) {
        layout.kind = LAYOUT_RAR;
        layout.rar_version = version;
        rar_facts facts;
        const layout_refusal refusal =
            rar_layout_check(bytes, mark, version, &layout.headers_encrypted, request.facts ? &facts : nullptr);
        // The facts go with the layout (archive_layout_free releases them).
        layout.facts = facts.facts;
        layout.fact_count = facts.count;
        return refusal;
    }
    // Local headers without an end record: only the readers that walk
    // local headers see entries; the others see no archive.
    const unsigned char *p = layout_bytes_at(bytes, 0, 2);
    if (p != nullptr && p[0] == 'P' && p[1] == 'K') return LAYOUT_NO_END_RECORD;
    return bytes.read_failed ? LAYOUT_READ_FAILED : LAYOUT_OK;
}

// A window over the file.
bool window_bytes(int fd, int64_t size, layout_bytes &bytes) {
    bytes = layout_bytes{};
    bytes.window = read_window_new(fd, size);
    bytes.size = size;
    return bytes.window != nullptr;
}

// The whole file in one buffer: for a small file, one read serves both walks.
bool whole_bytes(int fd, int64_t size, layout_bytes &bytes) {
    char *buffer = static_cast<char *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    bytes = layout_bytes{};
    bytes.whole = buffer;
    bytes.size = size;
    if (buffer == nullptr) return false;
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, buffer + done, static_cast<size_t>(size - done), done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Shorter than fstat said, or unreadable: what is there stands.
            bytes.read_failed = n < 0;
            bytes.size = done;
            break;
        }
        done += n;
    }
    return true;
}

void bytes_free(layout_bytes &bytes) {
    read_window_free(bytes.window);
    std::free(const_cast<char *>(bytes.whole));
}

}  // namespace

layout_refusal archive_layout_check_file(int fd, int64_t size, const layout_request &request, archive_layout &layout) {
    layout = archive_layout{};
    layout_bytes directory{}, entries{};
    layout_refusal result = LAYOUT_NO_MEMORY;
    if (size <= static_cast<int64_t>(WHOLE_FILE_LIMIT)) {
        if (whole_bytes(fd, size, directory))
            result = directory.read_failed ? LAYOUT_READ_FAILED : check(directory, directory, request, layout);
    } else if (window_bytes(fd, size, directory) && window_bytes(fd, size, entries)) {
        result = check(directory, entries, request, layout);
    }
    // A refusal met where a read failed is the failed read's: the records
    // it would have held are not known to be wrong.
    if (result != LAYOUT_OK && result != LAYOUT_NO_MEMORY && (directory.read_failed || entries.read_failed))
        result = LAYOUT_READ_FAILED;
    // A complete archive keeps the directory's bytes to list from, and the
    // bytes of a file read whole are what the reader reads.
    if (result == LAYOUT_OK && (layout.complete || directory.whole != nullptr)) {
        layout.names = static_cast<layout_bytes *>(std::malloc(sizeof(layout_bytes)));
        if (layout.names != nullptr) {
            *layout.names = directory;
            directory = layout_bytes{};
        } else {
            result = LAYOUT_NO_MEMORY;
        }
    }
    bytes_free(directory);
    bytes_free(entries);
    if (result != LAYOUT_OK) archive_layout_free(layout);
    return result;
}

// Eight bytes at a time, each word mixed in by a multiplication.
uint32_t layout_name_hash(const unsigned char *name, size_t length) {
    constexpr uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ULL;
    uint64_t hash = length * MULTIPLIER;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, name + i, 8);
        hash = (hash ^ word) * MULTIPLIER;
        hash ^= hash >> 29;
    }
    uint64_t tail = 0;
    if (length > i) std::memcpy(&tail, name + i, length - i);
    hash = (hash ^ tail) * MULTIPLIER;
    return static_cast<uint32_t>(hash >> 32);
}

void archive_layout_free(archive_layout &layout) {
    std::free(layout.entries);
    std::free(layout.rows);
    std::free(layout.facts);
    if (layout.names != nullptr) {
        bytes_free(*layout.names);
        std::free(layout.names);
    }
    layout = archive_layout{};
}

const layout_facts *layout_entry_facts(const archive_layout &layout, size_t index) {
    return layout.facts != nullptr && index < layout.fact_count ? &layout.facts[index] : nullptr;
}

const char *layout_whole_file(const archive_layout &layout) {
    return layout.names != nullptr ? layout.names->whole : nullptr;
}

uint32_t layout_entry_hash(const unsigned char *name, size_t name_length, uint32_t target_hash, uint8_t compared) {
    uint32_t hash = (compared & LAYOUT_NAME_COMPARED) != 0 ? layout_name_hash(name, name_length) : 0;
    if ((compared & LAYOUT_TARGET_COMPARED) != 0) hash = (hash * 0x9e3779b1U) ^ target_hash ^ 0x5bd1e995U;
    return hash;
}

layout_refusal layout_entry_disagrees(const archive_layout &layout, size_t index, archive_entry *entry) {
    if (layout.kind != LAYOUT_ZIP) return LAYOUT_OK;
    // Without a table (a complete archive, not asked for one) nothing is known to agree.
    if (index >= layout.count || layout.entries == nullptr) return LAYOUT_READER_DISAGREES;
    const layout_entry &e = layout.entries[index];
    if (entry_type_letter(entry) != e.letter) return LAYOUT_READER_DISAGREES;
    const char *name = archive_entry_pathname(entry);
    const char *target = archive_entry_symlink(entry);
    // An entry without a name is the command's to report.
    if (name == nullptr) return LAYOUT_OK;
    if ((e.compared & LAYOUT_TARGET_COMPARED) != 0 && target == nullptr) return LAYOUT_READER_DISAGREES;
    const size_t name_length = std::strlen(name);
    if ((e.compared & LAYOUT_NAME_COMPARED) != 0 && name_length != e.name_length) return LAYOUT_READER_DISAGREES;
    if (e.compared == 0) return LAYOUT_OK;
    const uint32_t target_hash =
        target != nullptr ? layout_name_hash(reinterpret_cast<const unsigned char *>(target), std::strlen(target)) : 0;
    const uint32_t hash =
        layout_entry_hash(reinterpret_cast<const unsigned char *>(name), name_length, target_hash, e.compared);
    return hash == e.hash ? LAYOUT_OK : LAYOUT_READER_DISAGREES;
}

layout_refusal layout_count_disagrees(const archive_layout &layout, size_t seen) {
    if (layout.kind != LAYOUT_ZIP || seen == layout.count) return LAYOUT_OK;
    return LAYOUT_READER_DISAGREES;
}

bool layout_next_listed(const archive_layout &layout, size_t index, int64_t *cursor, layout_listed &listed) {
    if (!layout.complete || layout.rows == nullptr || index >= layout.count) return false;
    if (!zip_listed_name(*layout.names, cursor, &listed.name, &listed.name_length)) return false;
    listed.letter = static_cast<char>(layout.rows[index].letter);
    listed.size = static_cast<int64_t>(layout.rows[index].size);
    return true;
}
