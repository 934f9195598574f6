// libFuzzer target: the listing and extraction logic over arbitrary archive
// bytes. The reader is opened from memory with exactly the formats and
// filter of archive_input_open (ZIP, RAR, RAR5; no filter) and the same
// block size, then handed to the command loops behind `list`, `cat` and
// `dump`: list_entries once, dump_entries once, and cat_entry for up to
// MAX_CATS regular entries, each named as `cat` would get it, through its
// listed entry key.
#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "sandbox/archive_input.h"
#include "sandbox/read_window.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t MAX_CATS = 4;
constexpr char NAME_LOCALE[] = "C.UTF-8";
// The status the tool ends with when libarchive gives up for want of memory.
constexpr int LIBARCHIVE_NO_MEMORY_STATUS = 1;

// Armed while a command loop runs; see __wrap___archive_errx.
std::jmp_buf *escape = nullptr;
// Readers left as they were when libarchive ended "the process": kept
// reachable, as the process would have ended with them.
std::vector<archive *> abandoned;

// Runs one command loop; returns its status, or LIBARCHIVE_NO_MEMORY_STATUS
// when libarchive ended the run with exit(1). No C++ object lives in the
// frames a jump crosses (the loops and libarchive hold none).
template <typename Loop>
int guarded(archive *reader, Loop loop) {
    std::jmp_buf here;
    if (setjmp(here) != 0) {
        escape = nullptr;
        abandoned.push_back(reader);
        return LIBARCHIVE_NO_MEMORY_STATUS;
    }
    escape = &here;
    const int status = loop(reader);
    escape = nullptr;
    archive_read_free(reader);
    return status;
}

archive *open_reader(const uint8_t *data, size_t size) {
    archive *reader = archive_read_new();
    if (reader == nullptr) std::abort();
    archive_read_support_filter_none(reader);
    archive_read_support_format_zip(reader);
    archive_read_support_format_rar(reader);
    archive_read_support_format_rar5(reader);
    if (archive_read_open_memory2(reader, data, size, READ_BLOCK_SIZE) != ARCHIVE_OK) {
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

// Every status a command returns is in cli/exit_status.h; anything else is
// a bug of ours, and a crash here makes the fuzzer keep the input.
void expect(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_list_status(int status) {
    return status == LIBARCHIVE_NO_MEMORY_STATUS || status == LIST_OK || status == LIST_NO_PATHNAME ||
           status == LIST_NO_MEMORY || status == LIST_WRITE_FAILED || status == LIST_HEADER_FAILED;
}

bool is_dump_status(int status) {
    return status == LIBARCHIVE_NO_MEMORY_STATUS || status == DUMP_OK || status == DUMP_NO_PATHNAME ||
           status == DUMP_NO_MEMORY || status == DUMP_WRITE_FAILED || status == DUMP_HEADER_FAILED ||
           status == DUMP_DATA_FAILED;
}

bool is_cat_status(int status) {
    return status == LIBARCHIVE_NO_MEMORY_STATUS || status == CAT_OK || status == CAT_NO_PATHNAME ||
           status == CAT_NOT_REGULAR || status == CAT_READ_FAILED || status == CAT_WRITE_FAILED ||
           status == CAT_NOT_FOUND;
}

// The keys `list` would print for regular entries, first MAX_CATS distinct.
// The loop holds no C++ object while libarchive runs (see guarded).
std::vector<std::string> regular_entry_keys(const uint8_t *data, size_t size) {
    std::vector<std::string> keys;
    archive *reader = open_reader(data, size);
    if (reader == nullptr) return keys;
    guarded(reader, [&keys](archive *r) {
        archive_entry *entry = nullptr;
        while (keys.size() < MAX_CATS && archive_read_next_header(r, &entry) == ARCHIVE_OK) {
            const char *name = archive_entry_pathname(entry);
            if (name == nullptr) break;
            if (entry_type_letter(entry) == 'F') {
                char *key = encode_entry_key(name, std::strlen(name));
                expect(key != nullptr);
                bool seen = false;
                for (const auto &k : keys) seen = seen || k == key;
                if (!seen) keys.emplace_back(key);
                std::free(key);
            }
            archive_read_data_skip(r);
        }
        return 0;
    });
    return keys;
}

}  // namespace

// libarchive ends the process through __archive_errx: exit(1) after a
// failed step that left errno at ENOMEM ("No memory", "Out of memory"); in
// the tool that is status 1 of the table. Linked with --wrap, the fuzz target
// takes that end for the run alone and goes on; anything else libarchive
// ends on ("Buffer overrun", "Programming error", ...) is a fault, reported.
extern "C" [[noreturn]] void __wrap___archive_errx(int status, const char *message) {
    const bool no_memory =
        std::strcmp(message, "No memory") == 0 || std::strcmp(message, "Out of memory") == 0;
    if (escape != nullptr && status == LIBARCHIVE_NO_MEMORY_STATUS && no_memory)
        std::longjmp(*escape, 1);
    std::fprintf(stderr, "Fatal Internal Error in libarchive: %s\n", message);
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // cat_entry and dump_entries write to descriptor 1 and list_entries
    // prints there: all of it goes to /dev/null, once for the whole run.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) != STDOUT_FILENO) std::abort();
    close(null_fd);
    // As archive_input_open: names are handed out as UTF-8.
    std::setlocale(LC_CTYPE, NAME_LOCALE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each run of the tool starts afresh; libarchive reads errno after some
    // failures without setting it first, so no input may inherit another's.
    errno = 0;
    archive *reader = open_reader(data, size);
    if (reader == nullptr) return 0;
    expect(is_list_status(guarded(reader, list_entries)));

    errno = 0;
    reader = open_reader(data, size);
    expect(reader != nullptr);
    expect(is_dump_status(guarded(reader, dump_entries)));

    errno = 0;
    for (const std::string &key : regular_entry_keys(data, size)) {
        const decoded_key name = decode_entry_key(key.c_str());
        // The empty name has the empty key, which `cat` refuses as malformed.
        if (name.bytes == nullptr) {
            expect(key.empty());
            continue;
        }
        reader = open_reader(data, size);
        expect(reader != nullptr);
        errno = 0;
        const int status =
            guarded(reader, [&name](archive *r) { return cat_entry(r, name.bytes, name.length); });
        expect(is_cat_status(status));
        std::free(name.bytes);
    }
    return 0;
}
