// Line settings and the message, as pure functions of their inputs.
#include "line.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace portcall;

TEST(LineSettings, RawEightBitsAndTheDriversTimeoutKept)
{
    termios old{};
    std::memset(&old, 0x5a, sizeof old); // every member holds something to keep or replace
    old.c_cc[VMIN] = 0;
    old.c_cc[VTIME] = 50;
    for (const long speed : {0L, 7L, 13L, 15L}) {
        const termios tp = line_settings(old, speed);
        EXPECT_EQ(tp.c_cflag, static_cast<tcflag_t>(speed) | 0x8b0u) << speed;
        // Bit 31 is the C library's own marker for an input speed of 0, set by cfsetispeed.
        EXPECT_EQ(tp.c_iflag & 0x7fffffffu, 0x7fffeda7u);
        EXPECT_EQ(tp.c_oflag, 0u);
        EXPECT_EQ(tp.c_lflag, 0u);
        EXPECT_EQ(tp.c_line, old.c_line);
        EXPECT_EQ(std::memcmp(tp.c_cc, old.c_cc, sizeof tp.c_cc), 0);
        EXPECT_EQ(cfgetospeed(&tp), static_cast<speed_t>(speed));
        EXPECT_EQ(cfgetispeed(&tp), static_cast<speed_t>(speed));
    }
}

TEST(BuildMessage, EachWordEndsWithCarriageReturn)
{
    const char* const words[] = {"q1", "", "-loop"};
    const std::string pre(preamble, 4);
    const struct {
        int count;
        bool with_preamble;
        std::string want;
    } cases[] = {
        {0, false, ""}, {2, false, std::string("q1\r\r")}, {3, false, "q1\r\r-loop\r"},
        {0, true, pre}, {1, true, pre + "q1\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_message(words, c.count, c.with_preamble), c.want) << c.count;
    EXPECT_EQ(pre, std::string("\xAA\x00\xFF\x01", 4));
}
