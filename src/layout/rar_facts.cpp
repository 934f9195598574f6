/*
 * Appends one record per call to a caller-owned list whose array doubles when full, and releases
 * that array; a list must start zeroed, as its defaults make it.
 */
#include "layout/rar_facts.h"

#include <cstdlib>

namespace {

constexpr size_t FIRST_CAPACITY = 64;

}  // namespace

bool rar_facts_add(rar_facts &list, uint64_t packed, uint16_t method, bool encrypted, bool unix_mode) {
    if (list.count == list.capacity) {
        const size_t capacity = list.capacity == 0 ? FIRST_CAPACITY : list.capacity * 2;
        if (capacity > SIZE_MAX / sizeof(layout_facts)) return false;
        // The result is held apart so that on failure list.facts still owns the old array, which
        // rar_facts_free can release.
        void *grown = std::realloc(list.facts, capacity * sizeof(layout_facts));
        if (grown == nullptr) return false;
        list.facts = static_cast<layout_facts *>(grown);
        list.capacity = capacity;
    }
    layout_facts f{};
    f.packed = packed;
    f.method = method;
    f.flags = static_cast<uint8_t>((encrypted ? LAYOUT_FACT_ENCRYPTED : 0) | (unix_mode ? LAYOUT_FACT_UNIX_MODE : 0));
    list.facts[list.count++] = f;
    return true;
}

void rar_facts_free(rar_facts &list) {
    std::free(list.facts);
    list = rar_facts{};
}
