// A budget on the bytes a reader hands out, in the fuzz build only: the
// targets link archive_read_data_block and archive_read_next_header through
// --wrap, and a reader that has handed out more than ENTRY_DECODE_BUDGET
// bytes of one entry, or READER_DECODE_BUDGET bytes in all, fails every
// further data read with DECODE_BUDGET_TEXT. Decompression bombs are the
// corpus sweep's to find (tests/sandbox/test_corpus_sweep.py), where the
// program's own limits meet them; a fuzzer spending its seconds inflating
// one finds nothing new.
#pragma once

#include <archive.h>

constexpr la_int64_t ENTRY_DECODE_BUDGET = la_int64_t{256} << 10;
constexpr la_int64_t READER_DECODE_BUDGET = la_int64_t{1} << 20;
constexpr char DECODE_BUDGET_TEXT[] = "decode budget of the fuzz build spent";

// Starts the budget afresh, for a new reader.
void decode_budget_reset();
