// Canonical decomposition (NFD) of a segment's characters, as they go into
// its path's hash: two names that are canonically equivalent reach one
// path. Decompositions and combining classes come from the generated
// tables (scripts/entry_path_tables.py), Hangul syllables decompose by
// their algorithm.
#pragma once

#include "layout/entry_name_chars.h"
#include "layout/entry_path_hash.h"

// Puts every character a copy of `r` reads into the hash, in canonical
// decomposition with its combining marks in canonical order.
void path_hash_normalized(path_hash &p, const name_reader &r);
