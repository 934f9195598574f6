// Reading the data of the current entry, as `cat` and `dump` do: in chunks
// of at most COPY_BUFFER_SIZE bytes, and held to the size the entry declares.
#pragma once

#include <cstddef>

struct archive;
struct archive_entry;

constexpr size_t COPY_BUFFER_SIZE = 65536;

// Where the chunks go. Returns 0, or -1 when the chunk cannot be written.
// `chunk` is valid only during the call.
using chunk_sink = int (*)(void *context, const char *chunk, size_t length);

// The outcomes of copy_entry_data.
constexpr int ENTRY_DATA_COMPLETE = 0;       // every byte, as many as declared
constexpr int ENTRY_DATA_READ_FAILED = 1;    // the reader failed; its error text says why
constexpr int ENTRY_DATA_SIZE_MISMATCH = 2;  // the data ended at another length than declared
constexpr int ENTRY_DATA_SINK_FAILED = 3;    // the sink could not take a chunk
constexpr int ENTRY_DATA_ENCRYPTED = 4;      // the reader failed on an entry marked encrypted

// Hands the data of `entry`, the reader's current entry, to `sink` in
// chunks of 1 to COPY_BUFFER_SIZE bytes, each exactly as archive_read_data
// would fill a buffer of that size; a chunk in which the reader fails is
// not handed on. A reader may end an entry early without an error: when the
// entry declares a size, data of another length is ENTRY_DATA_SIZE_MISMATCH.
// `buffer` holds COPY_BUFFER_SIZE bytes, for the chunks that must be gathered.
int copy_entry_data(struct archive *reader, archive_entry *entry, char *buffer, chunk_sink sink,
                    void *context);

// The text that says why the data could not be read (the outcome is
// ENTRY_DATA_READ_FAILED, ENTRY_DATA_SIZE_MISMATCH or ENTRY_DATA_ENCRYPTED):
// the reader's error text, which may end in a line break, or a fixed text of
// ours. An encrypted entry says so in one text whatever its format: no
// passphrase is ever given, so that is why its data cannot be read.
const char *entry_data_failure_text(struct archive *reader, int outcome);

constexpr char ENCRYPTED_ENTRY_TEXT[] = "entry is encrypted";
