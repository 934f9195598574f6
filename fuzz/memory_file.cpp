/*
 * Truncates the file, then writes at explicit offsets until every byte is in, so a shorter input
 * leaves no old tail.
 */
#include "memory_file.h"

#include <sys/types.h>
#include <unistd.h>

bool fill_memory_file(int fd, const uint8_t *data, size_t size) {
    if (ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
