/*
 * Forks a child whose standard error is a pipe, drains that pipe, then reaps the child; a
 * wait_status left at -1 marks failure, which exited_with rejects.
 */
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

child_result run_in_child(int (*body)(const void *context), const void *context) {
    child_result result{-1, {}};
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    // Text still buffered here could otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return result;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
        const int code = body(context);
        // _exit does not flush stdio.
        std::fflush(nullptr);
        _exit(code);
    }
    // While the parent holds this end, read never reports end of file.
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.stderr_text.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) result.wait_status = status;
    return result;
}

bool exited_with(const child_result &result, int code) {
    return result.wait_status >= 0 && WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == code;
}
