// libFuzzer target: the tool's own path over arbitrary archive bytes. The
// input becomes the contents of a memory file; each stage makes a reader
// with archive_reader_open as the commands do after the layout check (the
// formats and records the check found where it accepts the file, every
// format where it refuses it, so that libarchive is fuzzed whatever the
// check says; without the confinement, which would end the fuzzer too),
// and runs a command loop over it with descriptor 1 on a second memory
// file:
//   list    list_entries, the reader asked for headers only;
//   dump    dump_entries;
//   cat     cat_entry of the last regular entry the listing shows, named
//           through its listed key as a caller of `cat` would name it, or
//           of a name no entry has (see cat_key).
// Every status must be one of cli/exit_status.h, the listing and the dump
// must be well-formed, and the three must agree with one another (see
// check_agreement). The loops run with no layout table, so that libarchive
// is fuzzed whatever the layout check says; where the check accepts the
// file, `list` holding the reader's entries to its table must give the same
// listing and status (check_table). Where
// it finds a ZIP archive complete, `list` from the central directory and
// `cat` of the one entry it finds by name must give what the loops gave,
// byte for byte and status for status (check_complete). A failed check
// traps, so the fuzzer keeps the input.
#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "cli/layout_guard.h"
#include "decode_budget.h"
#include "large_blocks.h"
#include "memory_file.h"
#include "layout/archive_layout.h"
#include "output_check.h"
#include "sandbox/archive_input.h"
#include "sandbox/read_window.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

constexpr char NAME_LOCALE[] = "C.UTF-8";
constexpr size_t STDOUT_BUFFER_SIZE = 65536;
// The reader could not be attached: the tool's "open failed" of each command.
constexpr int STAGE_OPEN_FAILED = -1;
constexpr char ABSENT_NAME[] = "\x01no entry has this name\x02";

// The run's two memory files: the archive, and what descriptor 1 receives.
int archive_fd = -1;
int output_fd = -1;
struct stat archive_stat {};

// Armed while a stage runs; see __wrap___archive_errx.
std::jmp_buf *escape = nullptr;
// Readers left as they were when libarchive ended "the process": kept
// reachable, as the process would have ended with them.
std::vector<archive *> abandoned;

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

// Runs `run` as one run of the tool and sets *status to what it returns;
// false when libarchive ended the run with exit(1) instead, and then
// `reader` (nullptr for one out of reach) is kept in `abandoned`. No C++
// object lives in the frames a jump crosses (the loops and libarchive hold
// none).
template <typename Run>
bool run_guarded(archive *reader, Run run, int *status) {
    decode_budget_reset();
    std::jmp_buf here;
    if (setjmp(here) != 0) {
        escape = nullptr;
        abandoned.push_back(reader);
        *status = LIBARCHIVE_NO_MEMORY_STATUS;
        return false;
    }
    escape = &here;
    // Each run of the tool starts afresh; libarchive reads errno after some
    // failures without setting it first, so no stage may inherit another's.
    errno = 0;
    *status = run();
    escape = nullptr;
    return true;
}

// Runs `loop` over a new reader made as `plan` says and attached to the
// archive file, and returns its status; STAGE_OPEN_FAILED when the reader
// cannot be attached, or LIBARCHIVE_NO_MEMORY_STATUS when libarchive ended
// the run with exit(1).
template <typename Loop>
int run_stage(const reader_plan &plan, Loop loop) {
    archive *reader = nullptr;
    int status = STAGE_OPEN_FAILED;
    // The reader is made inside the run; archive_reader_open sets it first.
    const bool finished = run_guarded(nullptr, [&reader, &plan, &loop] {
        return archive_reader_open(archive_fd, archive_stat.st_size, plan, &reader) == ARCHIVE_OK ? loop(reader)
                                                                                                : STAGE_OPEN_FAILED;
    }, &status);
    if (finished)
        archive_read_free(reader);
    else
        abandoned.back() = reader;
    return status;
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

// Puts the input into the archive file; false when the file cannot hold it.
bool load_archive(const uint8_t *data, size_t size) {
    return fill_memory_file(archive_fd, data, size) && fstat(archive_fd, &archive_stat) == 0;
}

// Puts the output file, emptied, on descriptor 1 before a stage (again
// each time: libFuzzer's -close_fd_mask puts /dev/null there); what the
// stage wrote, after it, with standard output flushed as the tool's exit
// would flush it.
void start_output() {
    expect(dup2(output_fd, STDOUT_FILENO) == STDOUT_FILENO);
    expect(ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
}

std::string stage_output() {
    std::fflush(stdout);
    struct stat st {};
    expect(fstat(STDOUT_FILENO, &st) == 0);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pread(STDOUT_FILENO, &text[done], text.size() - done, static_cast<off_t>(done));
        expect(n > 0);
        done += static_cast<size_t>(n);
    }
    return text;
}

// The key `cat` is given: that of the last regular entry when entries come
// before it, so that `cat` skips entries whose data `dump` read and the two
// must still agree on its bytes; otherwise that of a name no entry has, so
// that `cat` walks the archive as `list` does, decoding nothing. (`cat` of
// an archive's only entry would repeat `dump` to the letter, at the cost of
// a second decoder.)
std::string cat_key(const listing_view &listing) {
    const listed_entry *last = last_regular_entry(listing);
    if (last != nullptr && last != &listing.entries.front() && !last->key.empty())
        return std::string(last->key);
    char *absent = encode_entry_key(ABSENT_NAME, sizeof ABSENT_NAME - 1);
    expect(absent != nullptr);
    std::string key(absent);
    std::free(absent);
    return key;
}

// The loops as the tool runs them over a file it has no table for.
const archive_layout NO_TABLE{};

int list_without_table(archive *reader) {
    return list_entries(reader, NO_TABLE);
}

int dump_without_table(archive *reader) {
    return dump_entries(reader, NO_TABLE);
}

// Where the layout check accepted a ZIP file, `list` as the tool runs it,
// holding every entry the reader hands out to the table (name, type letter
// and link target, as far as the table knows them) and their count to the
// table's, gives what the loop without a table gave: the reader's entries
// are the table's, entry for entry.
void check_table(const reader_plan &plan, const archive_layout &layout, int list_status, const std::string &listing) {
    if (layout.kind != LAYOUT_ZIP || list_status == LIBARCHIVE_NO_MEMORY_STATUS) return;
    start_output();
    const int status = run_stage(plan, [&layout](archive *r) { return list_entries(r, layout); });
    if (status == LIBARCHIVE_NO_MEMORY_STATUS) return;
    expect(status == list_status && stage_output() == listing);
}

// The listing from the central directory of a complete archive is the one
// the reader's walk printed, which ended in status 0.
void check_complete_listing(const archive_layout &layout, int list_status, const std::string &listing) {
    if (list_status == LIBARCHIVE_NO_MEMORY_STATUS) return;
    expect(list_status == LIST_OK);
    start_output();
    const int status = list_central_directory(layout);
    expect(status == LIST_OK && stage_output() == listing);
}

// `cat` of a complete archive as the tool runs it: the check again, asked
// for the name, and the one entry read by a reader of its own.
void check_complete_cat(const std::string &key, int cat_status, const std::string &cat) {
    const decoded_key name = decode_entry_key(key.c_str());
    expect(name.bytes != nullptr);
    archive_layout layout{};
    const layout_refusal checked = archive_layout_check_file(archive_fd, archive_stat.st_size,
                                                             layout_request_for_cat(name.bytes, name.length), layout);
    expect(checked == LAYOUT_OK && layout.complete);
    start_output();
    const archive_input input{nullptr, archive_fd, static_cast<long long>(archive_stat.st_size), {}};
    int status = 0;
    // The entry's reader is made inside: out of reach if libarchive ends the run.
    run_guarded(nullptr, [&] { return cat_found_entry(input, layout, name.bytes, name.length); }, &status);
    const std::string output = stage_output();
    archive_layout_free(layout);
    std::free(name.bytes);
    if (status == LIBARCHIVE_NO_MEMORY_STATUS || cat_status == LIBARCHIVE_NO_MEMORY_STATUS) return;
    expect(status == cat_status && output == cat);
}

}  // namespace

// libarchive ends the process through __archive_errx: exit(1) after a
// failed step that left errno at ENOMEM ("No memory", "Out of memory"); in
// the tool that is status 1 of the table. Linked with --wrap, the fuzz target
// takes that end for the stage alone and goes on; anything else libarchive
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
    archive_fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    output_fd = memfd_create("fuzz-output", MFD_CLOEXEC);
    if (archive_fd < 0 || output_fd < 0) std::abort();
    // As archive_input_open: names are handed out as UTF-8, and standard
    // output has a buffer of its own size.
    std::setlocale(LC_CTYPE, NAME_LOCALE);
    static char stdout_buffer[STDOUT_BUFFER_SIZE];
    if (std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer) != 0) std::abort();
    return 0;
}

namespace {

void run_input(const uint8_t *data, size_t size) {
    if (!load_archive(data, size)) return;

    // The table, and the rows a complete archive is listed from.
    archive_layout layout{};
    layout_request request = layout_request_for_dump();
    request.rows = true;
    const layout_refusal checked = archive_layout_check_file(archive_fd, archive_stat.st_size, request, layout);
    expect(checked != LAYOUT_READ_FAILED && checked != LAYOUT_NO_MEMORY);
    // The reader the tool would make; every format where the tool would
    // make none. The memory file holds what the check read.
    reader_plan plan = checked == LAYOUT_OK ? layout_reader_plan(layout) : reader_plan{};
    plan.bytes = nullptr;

    // `list` reads headers only, as the tool's does.
    reader_plan list_plan = plan;
    list_plan.headers_only = true;
    start_output();
    const int list_status = run_stage(list_plan, list_without_table);
    const std::string listing = stage_output();
    expect(list_status == STAGE_OPEN_FAILED || is_list_status(list_status));
    // The same bytes open the same way for every command.
    if (list_status == STAGE_OPEN_FAILED) {
        expect(listing.empty());
        archive_layout_free(layout);
        return;
    }
    listing_view list_view;
    expect(parse_listing(listing, list_view));
    if (checked == LAYOUT_OK) check_table(list_plan, layout, list_status, listing);
    const bool complete = layout.complete;
    if (complete) check_complete_listing(layout, list_status, listing);
    archive_layout_free(layout);

    start_output();
    const int dump_status = run_stage(plan, dump_without_table);
    const std::string dump = stage_output();
    expect(is_dump_status(dump_status));
    dump_view dump_view;
    expect(parse_dump(dump, dump_view));

    const std::string key = cat_key(list_view);
    const decoded_key name = decode_entry_key(key.c_str());
    expect(name.bytes != nullptr);
    start_output();
    const int cat_status =
        run_stage(plan, [&name](archive *r) { return cat_entry(r, NO_TABLE, name.bytes, name.length); });
    const std::string cat = stage_output();
    std::free(name.bytes);
    expect(is_cat_status(cat_status));
    if (complete) check_complete_cat(key, cat_status, cat);

    check_agreement(list_status, list_view, dump_status, dump_view, cat_status, key, cat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Large blocks are out of the leak detector's sight (large_blocks.h):
    // every one a stage took must be back once its reader is freed, unless
    // libarchive ended the stage and its reader was kept.
    const size_t blocks_before = large_blocks_live();
    const size_t abandoned_before = abandoned.size();
    run_input(data, size);
    expect(abandoned.size() != abandoned_before || large_blocks_live() == blocks_before);
    return 0;
}
