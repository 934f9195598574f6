// Runs a test body in a child process: the sandbox acts on the whole process
// and cannot be undone, so every test that confines runs in its own child.
#pragma once

#include <string>

struct child_result {
    int wait_status;     // as from waitpid
    std::string stderr_text;
};

// Forks; the child runs `body` and exits with its result. Standard error of
// the child is captured.
child_result run_in_child(int (*body)(const void *context), const void *context = nullptr);

// True when the child exited normally with `code`.
bool exited_with(const child_result &result, int code);
