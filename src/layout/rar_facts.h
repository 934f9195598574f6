// The facts (layout/archive_layout.h) of a RAR archive's entries that the
// RAR walk gathers when asked: one per file header, in the order of the
// headers, which is the order in which the archive reader hands the
// entries out. Service headers are no entries and have none.
#pragma once

#include "layout/archive_layout.h"
#include "layout/rar_records.h"

#include <cstddef>
#include <cstdint>

// The facts so far, from the allocator (rar_facts_free releases them).
struct rar_facts {
    layout_facts *facts = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

// Adds the facts of the next file header; false when memory could not be had.
bool rar_facts_add(rar_facts &list, uint64_t packed, uint16_t method, bool encrypted, bool unix_mode);

void rar_facts_free(rar_facts &list);

// RAR v4: the systems whose attributes the archive reader takes for a
// Unix mode (Unix, Mac OS, BeOS); for the others (MS-DOS, OS/2, Windows) it
// makes a mode up from the MS-DOS attributes.
inline bool rar4_host_has_unix_mode(unsigned host) {
    return host == RAR4_HOST_UNIX || host == RAR4_HOST_MAC || host == RAR4_HOST_BEOS;
}

// RAR5: the method of a file header's compression information (bits 7 to
// 9); a Unix system's attributes are a mode (a Windows one's are MS-DOS
// attributes). The archive reader marks encryption itself, from the
// header's encryption record.
inline uint16_t rar5_method(uint64_t compression) {
    return static_cast<uint16_t>((compression >> 7) & 7);
}
