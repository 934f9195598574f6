// libFuzzer target: what `list`, `cat`, `dump` and `stat` run over an archive, and
// nothing more. The input becomes the contents of a memory file, and each
// command runs as the tool runs it once the file is open: the layout check
// (with the command's own request), then either the short way the check
// allows for a complete ZIP archive (list_central_directory,
// cat_found_entry) or the reader the check's plan makes, attached through a
// read window, and the command's loop (list_entries, cat_entry,
// dump_entries, stat_entries) holding the reader to the check's table. Only the
// confinement is left out (it would end the fuzzer too), and the check
// that the file was not changed while it was read (a memory file of ours
// is not).
//
// This is the fast target: no output is read back and nothing is compared
// between the commands; `fuzz_archive` is the deep one, with every
// cross-check. The one thing read back is the last line of the listing,
// for the name `cat` is given: that of the last regular entry when entries
// come before it (so that `cat` skips entries and finds one by name, and a
// complete archive is read by its central record), else a name no entry
// has (so that `cat` walks the archive as `list` does, decoding nothing).
//
// As in fuzz_archive, libarchive's exit(1) for want of memory ends the
// command and not the fuzzer (__archive_errx through --wrap), and each
// reader is held to the fuzz build's decode budget (decode_budget.h).
#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/exit_status.h"
#include "cli/layout_guard.h"
#include "decode_budget.h"
#include "layout/archive_layout.h"
#include "memory_file.h"
#include "sandbox/archive_input.h"

#include <archive.h>
#include <fcntl.h>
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
#include <string_view>
#include <vector>

namespace {

constexpr char NAME_LOCALE[] = "C.UTF-8";
constexpr size_t STDOUT_BUFFER_SIZE = 65536;
constexpr char ABSENT_NAME[] = "\x01no entry has this name\x02";
// libarchive's exit(1), taken for the command's status (the tool's own
// status 1 for it).
constexpr int LIBARCHIVE_ENDED_STATUS = 1;

// The archive file, the file the listing goes to, and /dev/null for the
// data of `cat` and `dump`.
int archive_fd = -1;
int listing_fd = -1;
int null_fd = -1;
long long archive_size = 0;

// Armed while a command runs; see __wrap___archive_errx.
std::jmp_buf *escape = nullptr;

// The readers of the commands that libarchive ended: left as they were
// (kept reachable), as the process would have ended with them.
std::vector<archive *> abandoned;

void expect(bool condition) {
    if (!condition) __builtin_trap();
}

// Puts `fd` on descriptor 1, the listing's file emptied (again for each
// command: libFuzzer's -close_fd_mask puts /dev/null there).
void output_to(int fd) {
    expect(dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
    if (fd == listing_fd) expect(ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
}

// The command's input: a descriptor of its own on the archive file, closed
// with the reader by archive_input_close as the tool closes it.
archive_input open_input() {
    archive_input input{nullptr, dup(archive_fd), archive_size, {}};
    expect(input.fd >= 0);
    return input;
}

// What the tool does at the end of a command: the layout and the input
// released, standard output flushed (its result is the command's, and
// ignored here).
void finish(archive_input &input, archive_layout &layout) {
    archive_input_close(input);
    archive_layout_free(layout);
    std::fflush(stdout);
}

// Runs one command as one run of the tool and returns its status, or
// LIBARCHIVE_ENDED_STATUS when libarchive ended it with exit(1): its
// reader is then kept in `abandoned`. No C++ object lives in the frames a
// jump crosses (the commands and libarchive hold none).
template <typename Command>
int run_command(Command command) {
    archive_input input = open_input();
    archive_layout layout{};
    decode_budget_reset();
    std::jmp_buf here;
    if (setjmp(here) != 0) {
        escape = nullptr;
        // The reader stays as libarchive left it; the rest is released as
        // the process's end would release it.
        if (input.reader != nullptr) abandoned.push_back(input.reader);
        input.reader = nullptr;
        finish(input, layout);
        return LIBARCHIVE_ENDED_STATUS;
    }
    escape = &here;
    // Each run of the tool starts afresh; libarchive reads errno after some
    // failures without setting it first.
    errno = 0;
    const int status = command(input, layout);
    escape = nullptr;
    finish(input, layout);
    return status;
}

// The listing as `list` wrote it (at most its last `tail` bytes).
std::string_view listing_tail(char *buffer, size_t tail) {
    struct stat st {};
    expect(fstat(listing_fd, &st) == 0);
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t length = size < tail ? size : tail;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(listing_fd, buffer + done, length - done, static_cast<off_t>(size - length + done));
        expect(n > 0);
        done += static_cast<size_t>(n);
    }
    return std::string_view(buffer, length);
}

// The key `cat` is given: that of the listing's last line when it is a
// regular entry's ("F\t<size>\t<key>\n") and not the only line, else the
// key of a name no entry has. Caller frees the text.
char *cat_key(std::string_view tail) {
    if (tail.size() >= 2 && tail.back() == '\n') {
        const size_t start = tail.rfind('\n', tail.size() - 2);
        const std::string_view line = tail.substr(start == std::string_view::npos ? 0 : start + 1);
        const size_t key_tab = line.rfind('\t');
        if (start != std::string_view::npos && line.size() > 2 && line[0] == 'F' && line[1] == '\t' &&
            key_tab != std::string_view::npos && key_tab > 1 && key_tab + 2 < line.size()) {
            const std::string_view key = line.substr(key_tab + 1, line.size() - key_tab - 2);
            char *text = static_cast<char *>(std::malloc(key.size() + 1));
            expect(text != nullptr);
            std::memcpy(text, key.data(), key.size());
            text[key.size()] = '\0';
            return text;
        }
    }
    char *absent = encode_entry_key(ABSENT_NAME, sizeof ABSENT_NAME - 1);
    expect(absent != nullptr);
    return absent;
}

bool is_list_status(int s) {
    return s == LIBARCHIVE_ENDED_STATUS || s == LIST_OK || s == LIST_OPEN_FAILED || s == LIST_NO_PATHNAME ||
           s == LIST_NO_MEMORY || s == LIST_WRITE_FAILED || s == LIST_HEADER_FAILED;
}

bool is_cat_status(int s) {
    return s == LIBARCHIVE_ENDED_STATUS || s == CAT_OK || s == CAT_INVALID_KEY || s == CAT_OPEN_FAILED ||
           s == CAT_NO_PATHNAME || s == CAT_NOT_REGULAR || s == CAT_READ_FAILED || s == CAT_WRITE_FAILED ||
           s == CAT_NOT_FOUND;
}

bool is_dump_status(int s) {
    return s == LIBARCHIVE_ENDED_STATUS || s == DUMP_OK || s == DUMP_OPEN_FAILED || s == DUMP_NO_PATHNAME ||
           s == DUMP_NO_MEMORY || s == DUMP_WRITE_FAILED || s == DUMP_HEADER_FAILED || s == DUMP_DATA_FAILED;
}

}  // namespace

// libarchive ends the process through __archive_errx: exit(1) after a
// failed step that left errno at ENOMEM ("No memory", "Out of memory"); in
// the tool that is status 1. Linked with --wrap, the target takes that end
// for the command alone and goes on; anything else libarchive ends on
// ("Buffer overrun", "Programming error", ...) is a fault, reported.
extern "C" [[noreturn]] void __wrap___archive_errx(int status, const char *message) {
    const bool no_memory =
        std::strcmp(message, "No memory") == 0 || std::strcmp(message, "Out of memory") == 0;
    if (escape != nullptr && status == LIBARCHIVE_ENDED_STATUS && no_memory) std::longjmp(*escape, 1);
    std::fprintf(stderr, "Fatal Internal Error in libarchive: %s\n", message);
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    archive_fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    listing_fd = memfd_create("fuzz-listing", MFD_CLOEXEC);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (archive_fd < 0 || listing_fd < 0 || null_fd < 0) std::abort();
    // As archive_input_open: names are handed out as UTF-8, and standard
    // output has a buffer of its own size.
    std::setlocale(LC_CTYPE, NAME_LOCALE);
    static char stdout_buffer[STDOUT_BUFFER_SIZE];
    if (std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fill_memory_file(archive_fd, data, size)) return 0;
    archive_size = static_cast<long long>(size);

    output_to(listing_fd);
    const int list_status = run_command(list_archive);
    expect(is_list_status(list_status));
    // A line is one letter, a size and a key of at most 4/3 of a name's
    // length: the last one ends within this many bytes unless its name is
    // longer than names get in practice (then `cat` asks for none).
    static char tail_buffer[8192];
    char *key = cat_key(listing_tail(tail_buffer, sizeof tail_buffer));

    output_to(null_fd);
    const int dump_status = run_command(dump_archive);
    expect(is_dump_status(dump_status));

    const int stat_status = run_command(stat_archive);
    expect(is_list_status(stat_status));

    const decoded_key name = decode_entry_key(key);
    std::free(key);
    expect(name.bytes != nullptr);
    const int cat_status = run_command([&name](archive_input &input, archive_layout &layout) {
        return cat_archive(input, layout, name.bytes, name.length);
    });
    std::free(name.bytes);
    expect(is_cat_status(cat_status));
    return 0;
}
