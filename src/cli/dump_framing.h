// How `dump` frames the data of a regular entry after its listing line:
//   LENGTH\n and LENGTH bytes   a chunk, LENGTH in decimal from 1 to 65536
//   0\n                         the data is complete
//   !MESSAGE\n                  the data could not be read; MESSAGE says why
// Everything goes through an output_buffer (cli/standard_output.h).
#pragma once

#include "cli/standard_output.h"

#include <cstddef>

// A chunk_sink (cli/entry_data.h) over an output_buffer: the chunk's length
// line, then its bytes. Returns 0, or -1 when writing failed.
int put_data_chunk(void *output, const char *chunk, size_t length);

// The line that closes complete data. Returns 0, or -1.
int put_data_complete(output_buffer &out);

// "!" and `text` as one line: the line breaks that end `text` are left out
// and each one inside it becomes a blank, so no text can break the framing.
// Returns 0, or -1.
int put_data_failure(output_buffer &out, const char *text);
