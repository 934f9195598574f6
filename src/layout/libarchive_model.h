// What the linked archive reader (libarchive 3.7.4 with the patches in
// scripts/libarchive-patches) does with the bytes the layout check reads,
// restated from its source: each function names the libarchive function
// whose behaviour it models. The layout check asks these where it must know
// what the reader will make of a record, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
