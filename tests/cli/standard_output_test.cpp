/*
 * Drives the gathering output buffer and the direct write over a captured standard output, first
 * into a capture that keeps the text, then into /dev/full, where writing fails for lack of space.
 */
#include "cli/standard_output.h"
#include "support/captured_stdout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StandardOutput, SmallPiecesWaitAndALargeOneTakesThemAlong) {
    captured_stdout out_file;
    ASSERT_TRUE(out_file.redirected());
    char storage[8];
    output_buffer out{storage, sizeof storage, 0};
    EXPECT_EQ(output_put(out, "ab", 2), 0);
    EXPECT_EQ(output_put(out, "cdefgh", 6), 0);  // fills the buffer exactly
    const std::string gathered = out_file.text();
    EXPECT_EQ(output_put(out, "ij", 2), 0);      // does not fit: both leave
    const std::string after_large = out_file.text();
    // Twice the storage size, so this piece cannot be gathered even by an empty buffer.
    EXPECT_EQ(output_put(out, "klmnopqrstuvwxyz", 16), 0);
    EXPECT_EQ(output_flush(out), 0);
    EXPECT_EQ(output_flush(out), 0);             // nothing left: nothing written
    out_file.restore();
    EXPECT_EQ(gathered, "");
    EXPECT_EQ(after_large, "abcdefghij");
    EXPECT_EQ(out_file.text(), "abcdefghijklmnopqrstuvwxyz");
}

TEST(StandardOutput, WritesThatFailAreReported) {
    captured_stdout full("/dev/full");
    ASSERT_TRUE(full.redirected());
    char storage[8];
    output_buffer out{storage, sizeof storage, 0};
    const int small = output_put(out, "ab", 2);
    const int large = output_put(out, "0123456789", 10);
    // These two bytes fit, so they are accepted despite the failure before; the error shows at the
    // flush.
    const int gathered = output_put(out, "ab", 2);
    const int flushed = output_flush(out);
    const int direct = write_all("x", 1);
    // Comparing only after this keeps failure messages out of /dev/full.
    full.restore();
    EXPECT_EQ(small, 0);
    EXPECT_EQ(large, -1);
    EXPECT_EQ(gathered, 0);
    EXPECT_EQ(flushed, -1);
    EXPECT_EQ(direct, -1);
}

}  // namespace
