// The simulated board's own pieces: hex bytes and records.
#include "board.hpp"

#include <gtest/gtest.h>

using namespace simboard;

TEST(ParseHex, BytesWithOrWithoutSeparators)
{
    // The expected value holding a zero byte needs an explicit length, or the string would end
    // there. "4 1" fails because a separator splits the pair.
    const struct {
        const char* hex;
        std::optional<std::string> want;
    } cases[] = {
        {"41 0d 0a 1a", std::string("A\r\n\x1a")},
        {"aa00FF01", std::string("\xaa\x00\xff\x01", 4)},
        {"9a:1A", std::string("\x9a\x1a")},
        {"", std::string()},
        {"4", std::nullopt},
        {"4 1", std::nullopt},
        {"zz", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_hex(c.hex), c.want) << c.hex;
}

TEST(MakeRecord, LabelledValuesEndedByTheTerminator)
{
    // Record 3 adds 0.3 and subtracts 0.3, giving 21.5; record 0 only subtracts.
    EXPECT_EQ(make_record(7, 3), "ID=7 T=21.5 V_MCU=3.30\r\n\x1a");
    EXPECT_EQ(make_record(1, 0), "ID=1 T=21.2 V_MCU=3.30\r\n\x1a");
}
