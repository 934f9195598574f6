// The RAR part of the layout check (layout/archive_layout.h): volumes and
// what follows the end of the archive.
#pragma once

#include "layout/layout_bytes.h"

#include <cstdint>

constexpr int RAR_VERSION_4 = 4;
constexpr int RAR_VERSION_5 = 5;

// The offset of the RAR mark where the archive reader looks for it (at the
// start, or in a self-extractor's stub), with *version set; -1 when none.
int64_t rar_find_mark(layout_bytes &bytes, int *version);

// Checks the RAR archive whose mark is at `mark`. Returns a LAYOUT_ result;
// sets *headers_encrypted when the walk met encrypted headers (and ended there).
int rar_layout_check(layout_bytes &bytes, int64_t mark, int version, const char **refusal, bool *headers_encrypted);
