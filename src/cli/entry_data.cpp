#include "cli/entry_data.h"

#include "sandbox/archive_input.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char SIZE_MISMATCH_TEXT[] = "entry data does not match its declared size";
// The library's own code for a malformed archive on Linux.
constexpr int OUT_OF_ORDER_ERRNO = EILSEQ;

// Where the entry's data stands between two chunks: the reader's current
// block, the entry offset of its next byte, how much has been handed out,
// and whether the reader has said the data ends.
struct data_cursor {
    const char *block;
    size_t remaining;
    la_int64_t block_offset;
    la_int64_t output_offset;
    bool ended;
};

// The next chunk of the entry, exactly as archive_read_data(reader, buffer,
// COPY_BUFFER_SIZE) would fill `buffer` (the same bytes, gaps filled with
// zeros, the same results at the end and on errors), except that a chunk
// lying whole in one block of the reader is handed out in place instead of
// being copied. Sets *chunk and returns its length: COPY_BUFFER_SIZE, less
// only at the end of the entry; or a negative archive status.
// The reader's end of the data is final. archive_read_data would ask the
// reader again on the next call, and on a damaged archive the RAR5 reader
// answers with more bytes after its end; they are not the entry's, and a
// short chunk would no longer be the last. So after the end the answer is
// 0, and the declared size judges what came before it.
la_ssize_t next_chunk(struct archive *reader, data_cursor &cursor, char *buffer, const char **chunk) {
    size_t wanted = COPY_BUFFER_SIZE;
    size_t filled = 0;
    *chunk = buffer;
    if (cursor.ended) return 0;
    while (wanted > 0) {
        if (cursor.block_offset == cursor.output_offset && cursor.remaining == 0) {
            const void *block = nullptr;
            const int result = archive_read_data_block(reader, &block, &cursor.remaining,
                                                       &cursor.block_offset);
            cursor.block = static_cast<const char *>(block);
            if (result == ARCHIVE_EOF) {
                cursor.ended = true;
                return static_cast<la_ssize_t>(filled);
            }
            if (result < ARCHIVE_OK) return result;
        }
        if (cursor.block_offset < cursor.output_offset) {
            archive_set_error(reader, OUT_OF_ORDER_ERRNO, "Encountered out-of-order sparse blocks");
            return ARCHIVE_RETRY;
        }
        if (filled == 0 && cursor.block_offset == cursor.output_offset &&
            cursor.remaining >= COPY_BUFFER_SIZE) {
            *chunk = cursor.block;
            cursor.block += COPY_BUFFER_SIZE;
            cursor.remaining -= COPY_BUFFER_SIZE;
            cursor.block_offset += static_cast<la_int64_t>(COPY_BUFFER_SIZE);
            cursor.output_offset += static_cast<la_int64_t>(COPY_BUFFER_SIZE);
            return static_cast<la_ssize_t>(COPY_BUFFER_SIZE);
        }
        const la_int64_t gap = cursor.block_offset - cursor.output_offset;
        const size_t zeros = gap >= static_cast<la_int64_t>(wanted) ? wanted : static_cast<size_t>(gap);
        std::memset(buffer + filled, 0, zeros);
        wanted -= zeros;
        filled += zeros;
        cursor.output_offset += static_cast<la_int64_t>(zeros);
        if (wanted > 0) {
            const size_t n = cursor.remaining < wanted ? cursor.remaining : wanted;
            if (n > 0) {
                std::memcpy(buffer + filled, cursor.block, n);
                cursor.block += n;
                cursor.remaining -= n;
                cursor.block_offset += static_cast<la_int64_t>(n);
                cursor.output_offset += static_cast<la_int64_t>(n);
                wanted -= n;
                filled += n;
            }
        }
    }
    return static_cast<la_ssize_t>(filled);
}

}  // namespace

int copy_entry_data(struct archive *reader, archive_entry *entry, char *buffer, chunk_sink sink,
                    void *context) {
    const bool size_declared = archive_entry_size_is_set(entry) != 0;
    const bool encrypted = archive_entry_is_data_encrypted(entry) > 0 || archive_entry_is_metadata_encrypted(entry) > 0;
    const long long declared = archive_entry_size(entry);
    long long copied = 0;
    data_cursor cursor{nullptr, 0, 0, 0, false};
    for (;;) {
        const char *chunk = nullptr;
        const la_ssize_t n = next_chunk(reader, cursor, buffer, &chunk);
        if (n == 0) break;
        if (n < 0) return encrypted ? ENTRY_DATA_ENCRYPTED : ENTRY_DATA_READ_FAILED;
        if (sink(context, chunk, static_cast<size_t>(n)) != 0) return ENTRY_DATA_SINK_FAILED;
        copied += n;
    }
    if (size_declared && copied != declared) return ENTRY_DATA_SIZE_MISMATCH;
    return ENTRY_DATA_COMPLETE;
}

const char *entry_data_failure_text(struct archive *reader, int outcome) {
    if (outcome == ENTRY_DATA_SIZE_MISMATCH) return SIZE_MISMATCH_TEXT;
    if (outcome == ENTRY_DATA_ENCRYPTED) return ENCRYPTED_ENTRY_TEXT;
    return archive_error_text(reader);
}
