/*
 * Puts a file in place of a descriptor with dup2, keeps a duplicate of the original for restore,
 * and reads the capture through fd_.
 */
#include "support/captured_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

captured_stdout::captured_stdout(const char *path, int target) : target_(target) {
    std::fflush(nullptr);
    saved_ = dup(target_);
    if (path != nullptr) {
        fd_ = open(path, O_WRONLY | O_CLOEXEC);
    } else {
        char pattern[] = "/tmp/quorvane-stdout-XXXXXX";
        fd_ = mkstemp(pattern);
        // The open descriptor keeps the file alive without its name.
        if (fd_ >= 0) unlink(pattern);
    }
    redirected_ = saved_ >= 0 && fd_ >= 0 && dup2(fd_, target_) == target_;
}

captured_stdout::~captured_stdout() {
    restore();
    if (fd_ >= 0) close(fd_);
}

std::string captured_stdout::text() const {
    std::string all;
    char block[4096];
    for (off_t offset = 0;;) {
        // pread leaves alone the offset that target_ shares, so later writes still append.
        const ssize_t n = pread(fd_, block, sizeof block, offset);
        if (n <= 0) break;
        all.append(block, static_cast<size_t>(n));
        offset += n;
    }
    return all;
}

void captured_stdout::restore() {
    if (saved_ >= 0) {
        std::fflush(nullptr);
        dup2(saved_, target_);
        close(saved_);
        // Makes a second call, such as the destructor's, do nothing.
        saved_ = -1;
    }
}
