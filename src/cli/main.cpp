// quorvane: lists, describes and reads ZIP, RAR and RAR5 archives inside a sandbox.
#include "cli/commands.h"
#include "cli/exit_status.h"

#include <archive.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char PROGRAM_VERSION[] = QUORVANE_VERSION;  // the project version (CMakeLists.txt)
constexpr char DEFAULT_PROGRAM_NAME[] = "quorvane";

int run_version() {
    std::printf("quorvane %s %s sandbox=seccomp\n", PROGRAM_VERSION, archive_version_string());
    return STATUS_VERSION_OK;
}

// Linux hands a program started with an empty argument vector an empty
// argv[0]; either way it was given no name to be called by.
int usage(const char *program_name) {
    if (program_name == nullptr || program_name[0] == '\0') program_name = DEFAULT_PROGRAM_NAME;
    std::fprintf(stderr, "Usage: %s list <archive> | cat <archive> <base64-entry> | dump <archive> | stat <archive> | version\n", program_name);
    return STATUS_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    const char *program_name = argc > 0 ? argv[0] : nullptr;
    switch (argc) {
    case 2:
        if (std::strcmp(argv[1], "version") == 0) return run_version();
        break;
    case 3:
        if (std::strcmp(argv[1], "list") == 0) return run_list(argv[2]);
        if (std::strcmp(argv[1], "dump") == 0) return run_dump(argv[2]);
        if (std::strcmp(argv[1], "stat") == 0) return run_stat(argv[2]);
        break;
    case 4:
        if (std::strcmp(argv[1], "cat") == 0) return run_cat(argv[2], argv[3]);
        break;
    default:
        break;
    }
    return usage(program_name);
}
