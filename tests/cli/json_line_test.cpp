/*
 * Checks the one-line JSON writer by the exact bytes it leaves, through the cycle of json_begin,
 * adding members, json_end and finally json_line_free. A json_line starts out zeroed and can be
 * begun again after a finished or a failed line. Failures on the way are collected and reported by
 * json_end, so the text is compared only after it has returned 0.
 */
#include "cli/json_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string text_of(const json_line &line) {
    // Takes the length from the line and does not count on a terminating zero.
    return std::string(line.text, line.length);
}

TEST(JsonLine, IntegersOfEveryMagnitude) {
    const struct {
        long long value;
        const char *text;
    } cases[] = {
        {0, "{\"n\":0}\n"},
        {7, "{\"n\":7}\n"},
        {-1, "{\"n\":-1}\n"},
        {1000000, "{\"n\":1000000}\n"},
        {LLONG_MAX, "{\"n\":9223372036854775807}\n"},
        {LLONG_MIN, "{\"n\":-9223372036854775808}\n"},
    };
    // One line serves all the cases, so each json_begin must also discard the previous text.
    // LLONG_MIN is among them because its magnitude does not fit in a long long.
    json_line line{nullptr, 0, 0, false};
    for (const auto &c : cases) {
        json_begin(line);
        json_integer(line, "n", c.value);
        ASSERT_EQ(json_end(line), 0);
        EXPECT_EQ(text_of(line), c.text) << c.value;
    }
    json_line_free(line);
}

TEST(JsonLine, KeysInTheOrderAddedWithCommasBetween) {
    json_line line{nullptr, 0, 0, false};
    json_begin(line);
    json_string(line, "key", "QQ==", 4);
    json_string(line, "type", "F", 1);
    json_boolean(line, "yes", true);
    json_boolean(line, "no", false);
    json_null(line, "none");
    json_string(line, "empty", "", 0);
    ASSERT_EQ(json_end(line), 0);
    EXPECT_EQ(text_of(line), "{\"key\":\"QQ==\",\"type\":\"F\",\"yes\":true,\"no\":false,\"none\":null,\"empty\":\"\"}\n");
    // The next object starts afresh in the same memory.
    json_begin(line);
    json_null(line, "a");
    ASSERT_EQ(json_end(line), 0);
    EXPECT_EQ(text_of(line), "{\"a\":null}\n");
    json_line_free(line);
    // Freeing also clears the pointer, so the line does not keep a dangling one.
    EXPECT_EQ(line.text, nullptr);
}

TEST(JsonLine, AStringLongerThanTheBufferGrowsIt) {
    const std::string value(300000, 'A');
    json_line line{nullptr, 0, 0, false};
    json_begin(line);
    // Returns the place for the value's bytes, which the caller fills in; the quotes around it are
    // the writer's work.
    char *room = json_string_room(line, "key", value.size());
    ASSERT_NE(room, nullptr);
    std::memcpy(room, value.data(), value.size());
    json_integer(line, "size", 1);
    ASSERT_EQ(json_end(line), 0);
    EXPECT_EQ(text_of(line), "{\"key\":\"" + value + "\",\"size\":1}\n");
    json_line_free(line);
}

TEST(JsonLine, TheRoomStaysWhereItIsWhateverItsLengthAgainstTheBuffer) {
    // Lengths that end the value right at the buffer's end, one short of
    // it and one past it, for buffers of several sizes: the room handed
    // out is where the value ends up.
    for (size_t length = 230; length < 1100; ++length) {
        const std::string value(length, 'k');
        // A fresh line for each length, since a reused one would bring along a buffer already
        // grown. The opening {"key":" takes 8 characters, so lengths 248, 504 and 1016 end the
        // value at bytes 256, 512 and 1024.
        json_line line{nullptr, 0, 0, false};
        json_begin(line);
        char *room = json_string_room(line, "key", value.size());
        ASSERT_NE(room, nullptr);
        std::memcpy(room, value.data(), value.size());
        json_null(line, "link");
        ASSERT_EQ(json_end(line), 0);
        EXPECT_EQ(text_of(line), "{\"key\":\"" + value + "\",\"link\":null}\n") << length;
        json_line_free(line);
    }
}

TEST(JsonLine, ALengthNoMemoryHoldsFailsTheLine) {
    json_line line{nullptr, 0, 0, false};
    json_begin(line);
    // Adding the 8 characters before the value gives SIZE_MAX, and one more for the closing quote
    // would wrap to 0, so an unchecked sum would look small enough to allocate.
    EXPECT_EQ(json_string_room(line, "key", SIZE_MAX - 8), nullptr);
    // Adding to a failed line must do no harm and must not hide the failure from json_end.
    json_null(line, "after");
    EXPECT_EQ(json_end(line), -1);
    // A failed line is begun again whole.
    json_begin(line);
    json_null(line, "a");
    ASSERT_EQ(json_end(line), 0);
    EXPECT_EQ(text_of(line), "{\"a\":null}\n");
    json_line_free(line);
}

}  // namespace
