/* The benchmark's physical limits: the least work any reader of the same
 * archive must do for each job, with nothing else around it.
 *
 *   limits read FILE                  read the whole file; print its size
 *   limits crc FILE OFFSET LENGTH     read LENGTH bytes at OFFSET and CRC-32
 *                                     them; print the CRC in hex
 *   limits inflate FILE OFFSET LENGTH inflate the raw deflate stream of
 *                                     LENGTH bytes at OFFSET; print the
 *                                     number of bytes it inflates to
 *
 * Built with `-DWITH_ISAL` (and ISA-L's include/ and libisal.a), also:
 *
 *   limits isal-crc FILE OFFSET LENGTH      the same CRC-32 by ISA-L's
 *                                           crc32_gzip_refl
 *   limits isal-inflate FILE OFFSET LENGTH  the same stream by isal_inflate,
 *                                           in the same input and output
 *                                           buffers
 *
 * Built with `-DNOOP` it is the trivial program whose start is the floor of
 * per-call latency: it returns 0 and does nothing else.
 */
#ifdef NOOP
int main(void) { return 0; }
#else
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>
#ifdef WITH_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

enum { READ_SIZE = 262144, OUT_SIZE = 1048576 };

static unsigned char in_buf[READ_SIZE];
static unsigned char out_buf[OUT_SIZE];

/* Reads up to n bytes; returns the count, 0 at the end, -1 on an error. */
static ssize_t read_some(int fd, unsigned char *buf, size_t n) {
    for (;;) {
        ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

static int open_at(const char *path, int64_t offset) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (offset > 0 && lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
        close(fd);
        return -1;
    }
    return fd;
}

static int do_read(const char *path) {
    int fd = open_at(path, 0);
    if (fd < 0) return 1;
    uint64_t total = 0;
    ssize_t got;
    while ((got = read_some(fd, in_buf, sizeof in_buf)) > 0) total += (uint64_t)got;
    close(fd);
    if (got < 0) return 1;
    printf("%" PRIu64 "\n", total);
    return 0;
}

static int do_crc(const char *path, int64_t offset, int64_t length) {
    int fd = open_at(path, offset);
    if (fd < 0) return 1;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        size_t want = length < READ_SIZE ? (size_t)length : READ_SIZE;
        ssize_t got = read_some(fd, in_buf, want);
        if (got <= 0) {
            close(fd);
            return 1;
        }
        crc = crc32(crc, in_buf, (uInt)got);
        length -= got;
    }
    close(fd);
    printf("%08lx\n", crc);
    return 0;
}

static int do_inflate(const char *path, int64_t offset, int64_t length) {
    int fd = open_at(path, offset);
    if (fd < 0) return 1;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) {
        close(fd);
        return 1;
    }
    uint64_t total = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END && length > 0) {
        size_t want = length < READ_SIZE ? (size_t)length : READ_SIZE;
        ssize_t got = read_some(fd, in_buf, want);
        if (got <= 0) break;
        length -= got;
        z.next_in = in_buf;
        z.avail_in = (uInt)got;
        do {
            z.next_out = out_buf;
            z.avail_out = OUT_SIZE;
            status = inflate(&z, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
            total += OUT_SIZE - z.avail_out;
        } while (z.avail_out == 0 && status != Z_STREAM_END);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    close(fd);
    if (status != Z_STREAM_END) return 1;
    printf("%" PRIu64 "\n", total);
    return 0;
}

#ifdef WITH_ISAL
static int do_isal_crc(const char *path, int64_t offset, int64_t length) {
    int fd = open_at(path, offset);
    if (fd < 0) return 1;
    uint32_t crc = 0;
    while (length > 0) {
        size_t want = length < READ_SIZE ? (size_t)length : READ_SIZE;
        ssize_t got = read_some(fd, in_buf, want);
        if (got <= 0) {
            close(fd);
            return 1;
        }
        crc = crc32_gzip_refl(crc, in_buf, (uint64_t)got);
        length -= got;
    }
    close(fd);
    printf("%08lx\n", (unsigned long)crc);
    return 0;
}

static struct inflate_state isal_state;

static int do_isal_inflate(const char *path, int64_t offset, int64_t length) {
    int fd = open_at(path, offset);
    if (fd < 0) return 1;
    struct inflate_state *s = &isal_state;
    isal_inflate_init(s);
    s->crc_flag = ISAL_DEFLATE;
    s->hist_bits = 15;
    uint64_t total = 0;
    int status = ISAL_DECOMP_OK;
    while (s->block_state != ISAL_BLOCK_FINISH && length > 0) {
        size_t want = length < READ_SIZE ? (size_t)length : READ_SIZE;
        ssize_t got = read_some(fd, in_buf, want);
        if (got <= 0) break;
        length -= got;
        s->next_in = in_buf;
        s->avail_in = (uint32_t)got;
        do {
            s->next_out = out_buf;
            s->avail_out = OUT_SIZE;
            status = isal_inflate(s);
            if (status < 0) break;
            total += OUT_SIZE - s->avail_out;
        } while (s->avail_out == 0 && s->block_state != ISAL_BLOCK_FINISH);
        if (status < 0) break;
    }
    close(fd);
    if (s->block_state != ISAL_BLOCK_FINISH) return 1;
    printf("%" PRIu64 "\n", total);
    return 0;
}
#endif

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "read") == 0) return do_read(argv[2]);
    if (argc == 5) {
        int64_t offset = strtoll(argv[3], NULL, 10), length = strtoll(argv[4], NULL, 10);
        if (strcmp(argv[1], "crc") == 0) return do_crc(argv[2], offset, length);
        if (strcmp(argv[1], "inflate") == 0) return do_inflate(argv[2], offset, length);
#ifdef WITH_ISAL
        if (strcmp(argv[1], "isal-crc") == 0) return do_isal_crc(argv[2], offset, length);
        if (strcmp(argv[1], "isal-inflate") == 0) return do_isal_inflate(argv[2], offset, length);
#endif
    }
    fputs("usage: limits read FILE | crc FILE OFFSET LENGTH | inflate FILE OFFSET LENGTH\n", stderr);
    return 2;
}
#endif
