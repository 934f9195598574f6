/*
 * Tests the framing of dumped data by capturing standard output and comparing exact bytes. A
 * failure is one line opening with "!"; a chunk is its decimal length, a line break and its bytes;
 * a line holding 0 completes the data.
 */
#include "cli/dump_framing.h"
#include "cli/standard_output.h"
#include "support/captured_stdout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DumpFraming, FailureTextStaysOnOneLine) {
    const struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"Passphrase required for this entry", "!Passphrase required for this entry\n"},
        {"wrong size (read 3, expected 1000)\n", "!wrong size (read 3, expected 1000)\n"},
        {"first\nsecond", "!first second\n"},
        {"first\n\nsecond\n\n", "!first  second\n"},
        {"\nleading", "! leading\n"},
        {"\n", "!\n"},
        {"", "!\n"},
    };
    for (const auto &c : cases) {
        captured_stdout out_file;
        ASSERT_TRUE(out_file.redirected());
        char storage[64];
        output_buffer out{storage, sizeof storage, 0};
        const int put = put_data_failure(out, c.text);
        // Flushed before restore, while standard output still leads to the capture; the results
        // are checked afterwards, so test messages stay out of it.
        const int flushed = output_flush(out);
        out_file.restore();
        EXPECT_EQ(put, 0);
        EXPECT_EQ(flushed, 0);
        EXPECT_EQ(out_file.text(), c.line) << c.text;
    }
}

TEST(DumpFraming, ChunksAndTheCompleteLine) {
    captured_stdout out_file;
    ASSERT_TRUE(out_file.redirected());
    // Smaller than the 100-byte chunk, which therefore cannot fit in the buffer whole.
    char storage[16];
    output_buffer out{storage, sizeof storage, 0};
    const std::string big(100, 'b');
    const int puts = put_data_chunk(&out, "abc", 3) | put_data_chunk(&out, big.data(), big.size()) |
                     put_data_chunk(&out, "\n", 1) | put_data_complete(out) | output_flush(out);
    out_file.restore();
    EXPECT_EQ(puts, 0);
    // After the "1", the first line break ends the length and the second is the chunk itself.
    EXPECT_EQ(out_file.text(), "3\nabc100\n" + big + "1\n\n0\n");
}

}  // namespace
