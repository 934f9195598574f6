#include "sandbox/read_window.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int64_t INT64_MAXIMUM = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_MINIMUM = std::numeric_limits<int64_t>::min();
constexpr size_t FIRST = static_cast<size_t>(READ_BLOCK_SIZE);

// Bytes that tell every offset of the first megabytes from its neighbours.
std::vector<char> pattern(size_t size) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 2654435761U) >> 13 ^ i >> 8);
    return bytes;
}

// A memory file holding `bytes`, and a window over it.
class ReadWindow : public ::testing::Test {
  protected:
    void open_file(const std::vector<char> &bytes) {
        bytes_ = bytes;
        fd_ = memfd_create("read-window-test", MFD_CLOEXEC);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        window_ = read_window_new(fd_, static_cast<int64_t>(bytes.size()));
        ASSERT_NE(window_, nullptr);
    }
    void close_file() {
        read_window_free(window_);
        window_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void TearDown() override { close_file(); }
    // Reads once; checks that the bytes are the file's at the position the
    // read started from, and that the position moved past them.
    ssize_t read_checked() {
        const int64_t from = window_->position;
        const void *data = nullptr;
        const ssize_t n = read_window_read(*window_, &data);
        if (n > 0) {
            const char *first = static_cast<const char *>(data);
            EXPECT_TRUE(first >= window_->buffer && first + n <= window_->buffer + MAX_READ_BLOCK_SIZE);
            EXPECT_LE(from + n, static_cast<int64_t>(bytes_.size()));
            EXPECT_EQ(std::memcmp(data, bytes_.data() + from, static_cast<size_t>(n)), 0) << "at " << from;
            EXPECT_EQ(window_->position, from + n);
        }
        return n;
    }
    std::vector<char> bytes_;
    int fd_ = -1;
    read_window *window_ = nullptr;
};

TEST_F(ReadWindow, OnwardReadsDoubleUpToTheLargestBlockAndEndWithZero) {
    const size_t size = 3 * MAX_READ_BLOCK_SIZE + 1;
    open_file(pattern(size));
    std::vector<ssize_t> lengths;
    for (ssize_t n = read_checked(); n > 0; n = read_checked()) lengths.push_back(n);
    std::vector<ssize_t> expected;
    size_t offset = 0;
    for (size_t block = FIRST; offset < size; block = block * 2 > MAX_READ_BLOCK_SIZE ? MAX_READ_BLOCK_SIZE : block * 2) {
        const size_t n = size - offset < block ? size - offset : block;
        expected.push_back(static_cast<ssize_t>(n));
        offset += n;
    }
    EXPECT_EQ(lengths, expected);
    EXPECT_EQ(read_checked(), 0);  // and again at the end
}

TEST_F(ReadWindow, ASeekIntoTheBufferIsAnsweredFromItWithoutReading) {
    open_file(pattern(100000));
    ASSERT_EQ(read_checked(), static_cast<ssize_t>(FIRST));
    // The file changes under the window; a read from the buffer cannot see it.
    const std::vector<char> zeros(FIRST, 0);
    ASSERT_EQ(pwrite(fd_, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ASSERT_EQ(read_window_seek(*window_, 100, SEEK_SET), 100);
    EXPECT_EQ(read_checked(), static_cast<ssize_t>(FIRST - 100));  // the bytes as they were
    // The next read goes on from the buffer's end, beyond the change, and grows.
    EXPECT_EQ(read_checked(), static_cast<ssize_t>(2 * FIRST));
}

// Which read length follows a first read of FIRST bytes and a move of the
// position: on where the buffer ends or within a block after it, reads
// grow; a block or more onwards, they start again at FIRST; within the
// buffer, the rest of the buffer comes back.
TEST_F(ReadWindow, AJumpStartsAgainAtTheFirstBlockSize) {
    struct move_case {
        const char *what;
        int64_t target;
        size_t expected;
    };
    const int64_t first = static_cast<int64_t>(FIRST);
    const move_case cases[] = {
        {"on from the end", first, 2 * FIRST},
        {"a little past the end", first + 7, 2 * FIRST},
        {"just under a block past the end", 2 * first - 1, 2 * FIRST},
        {"a block past the end", 2 * first, FIRST},
        {"far past the end", 500000, FIRST},
        {"back to the buffer's start", 0, FIRST},
        {"back into the buffer", first - 10, 10},
    };
    for (const move_case &c : cases) {
        SCOPED_TRACE(c.what);
        open_file(pattern(1 << 20));
        ASSERT_EQ(read_checked(), first);
        ASSERT_EQ(read_window_seek(*window_, c.target, SEEK_SET), c.target);
        EXPECT_EQ(read_checked(), static_cast<ssize_t>(c.expected));
        close_file();
    }
    // Behind a buffer that no longer holds the position: back to FIRST.
    open_file(pattern(1 << 20));
    ASSERT_EQ(read_window_seek(*window_, 300000, SEEK_SET), 300000);
    ASSERT_EQ(read_checked(), first);
    ASSERT_EQ(read_window_seek(*window_, 299999, SEEK_SET), 299999);
    EXPECT_EQ(read_checked(), first);
}

TEST_F(ReadWindow, SkipsStayWithinTheFile) {
    struct skip_case {
        int64_t position;
        int64_t request;
        int64_t expected;
    };
    const int64_t size = 5000;
    const skip_case cases[] = {
        {0, 1, 1},
        {0, size, size},                 // to the very end
        {0, size + 1, 0},                // past it: left to the reader
        {size, 1, 0},
        {size - 1, 1, 1},
        {100, 0, 0},
        {100, -1, 0},
        {100, INT64_MINIMUM, 0},
        {100, INT64_MAXIMUM, 0},
        {size + 10, 1, 0},               // already past the end (a seek took it there)
        {INT64_MAXIMUM, INT64_MAXIMUM, 0},
    };
    open_file(pattern(static_cast<size_t>(size)));
    for (const skip_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << ", request " << c.request);
        ASSERT_EQ(read_window_seek(*window_, c.position, SEEK_SET), c.position);
        EXPECT_EQ(read_window_skip(*window_, c.request), c.expected);
        EXPECT_EQ(window_->position, c.position + c.expected);
    }
}

TEST_F(ReadWindow, SeeksRefuseBadWhenceNegativeAndOverflowingTargets) {
    struct seek_case {
        int64_t position;
        int64_t offset;
        int whence;
        int64_t expected;  // -1: refused, the position unchanged
    };
    const int64_t size = 5000;
    const seek_case cases[] = {
        {10, 0, SEEK_SET, 0},
        {10, size * 4, SEEK_SET, size * 4},   // past the end is allowed
        {10, -1, SEEK_SET, -1},
        {10, 5, SEEK_CUR, 15},
        {10, -10, SEEK_CUR, 0},
        {10, -11, SEEK_CUR, -1},
        {10, 0, SEEK_END, size},
        {10, -size, SEEK_END, 0},
        {10, -size - 1, SEEK_END, -1},
        {10, INT64_MAXIMUM - size, SEEK_END, INT64_MAXIMUM},
        {10, INT64_MAXIMUM - size + 1, SEEK_END, -1},
        {INT64_MAXIMUM, 1, SEEK_CUR, -1},
        {INT64_MAXIMUM, INT64_MINIMUM, SEEK_CUR, -1},
        {INT64_MAXIMUM, -INT64_MAXIMUM, SEEK_CUR, 0},
        {10, 0, SEEK_DATA, -1},
        {10, 0, -1, -1},
        {10, 0, 3, -1},
    };
    open_file(pattern(static_cast<size_t>(size)));
    for (const seek_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << ", offset " << c.offset
                                        << ", whence " << c.whence);
        ASSERT_EQ(read_window_seek(*window_, c.position, SEEK_SET), c.position);
        EXPECT_EQ(read_window_seek(*window_, c.offset, c.whence), c.expected);
        EXPECT_EQ(window_->position, c.expected < 0 ? c.position : c.expected);
    }
}

TEST_F(ReadWindow, ReadsAtOrPastTheEndGiveNothingOrTheKernelsRefusal) {
    open_file(pattern(5000));
    for (const int64_t position : {int64_t{5000}, int64_t{5001}, int64_t{1} << 40}) {
        ASSERT_EQ(read_window_seek(*window_, position, SEEK_SET), position);
        EXPECT_EQ(read_checked(), 0) << position;
        EXPECT_EQ(window_->position, position);
    }
    // Where the block would end beyond int64_t, the kernel refuses the read.
    ASSERT_EQ(read_window_seek(*window_, INT64_MAXIMUM - 1, SEEK_SET), INT64_MAXIMUM - 1);
    errno = 0;
    EXPECT_EQ(read_checked(), -1);
    EXPECT_EQ(errno, EINVAL);
    // The buffer holds nothing after a failure; the file reads as before.
    ASSERT_EQ(read_window_seek(*window_, 10, SEEK_SET), 10);
    EXPECT_EQ(read_checked(), 4990);
}

// Through a reader: the reader's messages are those of archive_read_open_fd.
std::string open_failure(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "fstat failed";
    archive *reader = archive_read_new();
    if (reader == nullptr) return "no reader";
    archive_read_support_format_zip(reader);
    const int result = read_window_attach(reader, fd, st);
    const char *text = archive_error_string(reader);
    std::string message = result == ARCHIVE_OK ? "opened" : text != nullptr ? text : "(none)";
    archive_read_free(reader);
    return message;
}

TEST(ReadWindowAttach, AReadFailureCarriesTheDescriptorsMessage) {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open_failure(fd), "Error reading fd " + std::to_string(fd));
    close(fd);
}

TEST(ReadWindowAttach, TheReaderSeeksAndReadsAZipThroughTheWindow) {
    // A stored entry "a" holding "hi", then its central directory and end
    // record: the seekable ZIP reader seeks to the end, the directory and
    // the local header.
    const unsigned char zip[] = {
        'P', 'K', 3, 4, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xac, 0x2a, 0x93, 0xd8, 2, 0, 0, 0, 2, 0, 0, 0,
        1, 0, 0, 0, 'a', 'h', 'i',
        'P', 'K', 1, 2, 20, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xac, 0x2a, 0x93, 0xd8, 2, 0, 0, 0, 2, 0,
        0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a',
        'P', 'K', 5, 6, 0, 0, 0, 0, 1, 0, 1, 0, 47, 0, 0, 0, 33, 0, 0, 0, 0, 0};
    const int fd = memfd_create("read-window-zip", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, zip, sizeof zip), static_cast<ssize_t>(sizeof zip));
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    archive *reader = archive_read_new();
    ASSERT_NE(reader, nullptr);
    archive_read_support_format_zip(reader);
    ASSERT_EQ(read_window_attach(reader, fd, st), ARCHIVE_OK) << archive_error_string(reader);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(reader, &entry), ARCHIVE_OK) << archive_error_string(reader);
    EXPECT_STREQ(archive_entry_pathname(entry), "a");
    char data[8] = {};
    EXPECT_EQ(archive_read_data(reader, data, sizeof data), 2);
    EXPECT_STREQ(data, "hi");
    EXPECT_EQ(archive_read_next_header(reader, &entry), ARCHIVE_EOF);
    EXPECT_STREQ(archive_format_name(reader), "ZIP 1.0 (uncompressed)");
    archive_read_free(reader);
    close(fd);
}

}  // namespace
