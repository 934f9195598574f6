// quorvane_complete_check FILE...: for every ZIP archive the layout check
// finds complete, `list` from the central directory must print what the
// archive reader's walk prints, and `cat` of an entry found by the check
// must do what the walk's `cat` does (status, standard output and standard
// error), for every listed name and for a name the archive lacks. Prints one
// line per file, "complete", "walked" (the reader walks it; nothing to
// compare) or "refused", and a line per difference; exits 1 when there was
// one, 2 on a usage or system failure.
//
// Runs in process and unconfined, as the fuzz target does: the commands'
// loops over readers attached through read windows, descriptors 1 and 2 on
// temporary files.
#include "cli/commands.h"
#include "cli/entry_key.h"
#include "cli/layout_guard.h"
#include "layout/archive_layout.h"
#include "sandbox/archive_input.h"
#include "sandbox/read_window.h"
#include "support/captured_stdout.h"

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char ABSENT_NAME[] = "no entry has this name";
constexpr size_t CAT_SAMPLE = 24;

struct outcome {
    int status;
    std::string out, err;
    bool operator==(const outcome &o) const { return status == o.status && out == o.out && err == o.err; }
};

// What `run` returns and writes to descriptors 1 and 2.
template <typename Run>
outcome captured(Run run) {
    captured_stdout out, err(nullptr, STDERR_FILENO);
    if (!out.redirected() || !err.redirected()) std::exit(2);
    const int status = run();
    out.restore();
    err.restore();
    return outcome{status, out.text(), err.text()};
}

// A reader attached to the file, as the commands attach it after the check.
archive *open_reader(int fd, const struct stat &st, const archive_layout &layout) {
    archive *reader = nullptr;
    if (archive_reader_open(fd, st.st_size, layout_reader_plan(layout), &reader) != ARCHIVE_OK) std::exit(2);
    return reader;
}

bool same(const char *what, const std::string &file, const std::string &name, const outcome &walked,
          const outcome &complete) {
    if (walked == complete) return true;
    std::printf("DIFFERS %s %s %s: walk %d [%s] [%s], complete %d [%s] [%s]\n", what, file.c_str(), name.c_str(),
                walked.status, walked.out.substr(0, 200).c_str(), walked.err.c_str(), complete.status,
                complete.out.substr(0, 200).c_str(), complete.err.c_str());
    return false;
}

// The names a listing shows, decoded from its keys.
std::vector<std::string> listed_names(const std::string &listing) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        const size_t tab = line.rfind('\t');
        const decoded_key key = decode_entry_key(line.substr(tab + 1).c_str());
        if (key.bytes == nullptr) continue;
        names.emplace_back(key.bytes, key.length);
        std::free(key.bytes);
    }
    return names;
}

// 0 when the file's two ways agree (or there is one way), 1 otherwise.
int check_file(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::printf("unreadable %s\n", path);
        return 1;
    }
    const std::string file(path);
    archive_layout layout{};
    layout_request table_and_rows = layout_request_for_dump();
    table_and_rows.rows = true;
    layout_refusal result = archive_layout_check_file(fd, st.st_size, table_and_rows, layout);
    if (result != LAYOUT_OK || !layout.complete) {
        std::printf("%s %s\n", result == LAYOUT_OK ? "walked" : "refused", path);
        archive_layout_free(layout);
        close(fd);
        return 0;
    }
    archive *reader = open_reader(fd, st, layout);
    const outcome walked_list = captured([&] { return list_entries(reader, layout); });
    archive_read_free(reader);
    const outcome complete_list = captured([&] { return list_central_directory(layout); });
    archive_layout_free(layout);
    bool agreed = same("list", file, "", walked_list, complete_list);

    // Every name of a small archive; of a large one, names spread over it
    // from the first to the last.
    std::vector<std::string> names = listed_names(walked_list.out);
    if (names.size() > CAT_SAMPLE) {
        std::vector<std::string> sample;
        for (size_t k = 0; k < CAT_SAMPLE; ++k) sample.push_back(names[k * (names.size() - 1) / (CAT_SAMPLE - 1)]);
        names.swap(sample);
    }
    names.emplace_back(ABSENT_NAME);
    const archive_input input{nullptr, fd, static_cast<long long>(st.st_size), {}};
    for (const std::string &name : names) {
        result = archive_layout_check_file(fd, st.st_size, layout_request_for_dump(), layout);
        reader = open_reader(fd, st, layout);
        const outcome walked = captured([&] { return cat_entry(reader, layout, name.data(), name.size()); });
        archive_layout_free(layout);
        archive_read_free(reader);
        result = archive_layout_check_file(fd, st.st_size, layout_request_for_cat(name.data(), name.size()), layout);
        const outcome found = captured([&] {
            return result == LAYOUT_OK && layout.complete ? cat_found_entry(input, layout, name.data(), name.size())
                                                          : -1;
        });
        archive_layout_free(layout);
        agreed &= same("cat", file, name, walked, found);
    }
    close(fd);
    std::printf("complete %s\n", path);
    return agreed ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    // As archive_input_open: names are handed out as UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    int failed = 0;
    for (int i = 1; i < argc; ++i) failed |= check_file(argv[i]);
    return failed;
}
