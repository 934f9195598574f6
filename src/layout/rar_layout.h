// The RAR part of the layout check (layout/archive_layout.h): volumes, what
// follows the end of the archive, blocks that the RAR tools step over by
// other lengths than the archive reader, a RAR5 quick open block that says
// otherwise than the headers it copies, each file header's type by its
// flags and by its attributes, names, and two entries that name one path.
// rar_layout.cpp finds the mark and runs the walk of its version
// (rar4_walk.cpp, rar5_walk.cpp, rar5_quick_open.cpp) over the records of
// rar_records.h; rar_names.cpp reads the names.
#pragma once

#include "layout/entry_path.h"
#include "layout/layout_bytes.h"
#include "layout/layout_refusal.h"

#include <cstddef>
#include <cstdint>

constexpr int RAR_VERSION_4 = 4;
constexpr int RAR_VERSION_5 = 5;

// The offset of the RAR mark where the archive reader looks for it (at the
// start, or in a self-extractor's stub), with *version set; -1 when none.
int64_t rar_find_mark(layout_bytes &bytes, int *version);

struct rar_facts;

// Checks the RAR archive whose mark is at `mark`; sets *headers_encrypted
// when the walk met encrypted headers (and ended there). With `facts`, adds
// the facts of each file header the walk reads (layout/rar_facts.h).
layout_refusal rar_layout_check(layout_bytes &bytes, int64_t mark, int version, bool *headers_encrypted,
                                rar_facts *facts = nullptr);

// The longest name a RAR v4 name field decodes to, in UTF-8: each byte of
// the field yields at most one UTF-16 unit, and a unit at most 3 bytes.
constexpr size_t RAR4_LONGEST_FIELD = 65535;
constexpr size_t RAR4_LONGEST_NAME = 3 * RAR4_LONGEST_FIELD;

// A RAR v4 file header's name as the RAR tools and unar take it, from its
// name field (`length` bytes) and the header's Unicode flag (0x0200): the
// plain name; with the flag, the encoded Unicode form after the field's
// NUL, decoded from UTF-16 to UTF-8, or the field as UTF-8 when it holds no
// NUL. Backslashes become slashes, as every reader makes them. Writes
// *name_length bytes to `name` (room for RAR4_LONGEST_NAME) and the
// encoding they are in.
void rar4_decode_name(const unsigned char *field, size_t length, bool unicode, unsigned char *name,
                      size_t *name_length, name_encoding *encoding);
