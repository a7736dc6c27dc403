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
    // Input flags the line needs set, and those it needs clear, each by name.
    const tcflag_t set_in =
        IGNBRK | BRKINT | IGNPAR | ISTRIP | IGNCR | ICRNL | IXON | IXANY | IMAXBEL | IUTF8;
    const tcflag_t clear_in = PARMRK | INPCK | INLCR | IUCLC | IXOFF;
    const speed_t speeds[] = {B0, B300, B9600, B38400, B57600, B115200, B230400};
    for (const speed_t speed : speeds) {
        const termios tp = line_settings(old, speed);
        EXPECT_EQ(tp.c_cflag, speed | CS8 | CREAD | CLOCAL) << speed;
        EXPECT_EQ(tp.c_iflag & set_in, set_in);
        EXPECT_EQ(tp.c_iflag & clear_in, 0u);
        // Every bit above IUTF8 is set too: the flags are assigned whole, as a known value. Bit
        // 31 is the C library's own marker for an input speed of 0, which cfsetispeed sets.
        const tcflag_t libc_input_speed_0 = tcflag_t{1} << 31;
        EXPECT_EQ(tp.c_iflag | (2 * IUTF8 - 1) | libc_input_speed_0, ~tcflag_t{0});
        EXPECT_EQ(tp.c_oflag, 0u);
        EXPECT_EQ(tp.c_lflag, 0u);
        EXPECT_EQ(tp.c_line, old.c_line);
        EXPECT_EQ(std::memcmp(tp.c_cc, old.c_cc, sizeof tp.c_cc), 0);
        EXPECT_EQ(cfgetospeed(&tp), speed);
        EXPECT_EQ(cfgetispeed(&tp), speed);
    }
}

// A line left polling (VMIN 0, VTIME 0) gets reads that wait; every other pair stays, a quiet
// limit set on purpose included.
TEST(LineSettings, LineLeftPollingWaitsForAByte)
{
    const struct {
        cc_t vmin, vtime, want_vmin, want_vtime;
    } cases[] = {
        {0, 0, 1, 0}, // as pyserial and `stty min 0 time 0` leave it
        {0, 20, 0, 20}, {1, 0, 1, 0}, {1, 5, 1, 5}, {4, 0, 4, 0},
    };
    for (const auto& c : cases) {
        termios old{};
        old.c_cc[VMIN] = c.vmin;
        old.c_cc[VTIME] = c.vtime;
        const termios tp = line_settings(old, B9600);
        EXPECT_EQ(tp.c_cc[VMIN], c.want_vmin) << int{c.vmin} << " " << int{c.vtime};
        EXPECT_EQ(tp.c_cc[VTIME], c.want_vtime) << int{c.vmin} << " " << int{c.vtime};
        EXPECT_EQ(quiet_limit(tp).has_value(), c.want_vmin == 0);
    }
}

TEST(QuietLimit, VminZeroWaitsVtimeTenthsOthersWait)
{
    const struct {
        cc_t vmin, vtime;
        std::optional<std::chrono::milliseconds> want;
    } cases[] = {
        {0, 50, std::chrono::milliseconds(5000)},
        {0, 0, std::chrono::milliseconds(0)},
        {1, 0, std::nullopt},
        {1, 5, std::nullopt}, // VTIME then times the gaps between bytes, not the first byte
    };
    for (const auto& c : cases) {
        termios tp{};
        tp.c_cc[VMIN] = c.vmin;
        tp.c_cc[VTIME] = c.vtime;
        EXPECT_EQ(quiet_limit(tp), c.want) << int{c.vmin} << " " << int{c.vtime};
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
