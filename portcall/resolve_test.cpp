// Which path the run locks and opens for what a lookup found.
#include "resolve.hpp"

#include <gtest/gtest.h>

namespace {

// Feeds hand-built lookup answers to device_path() and alias_hint(), so the results depend on no
// alias file or attached device. Both tests walk a table of cases; EXPECT_EQ lets the remaining
// rows run after a mismatch and prints the argument and result that identify the row.
TEST(DevicePath, BareNodesOfAliasesLieUnderDev)
{
    const struct {
        const char* arg;
        int result;
        // The /dev/ prefix hangs on `arg`, not on `text`: "./sensor1" with result 1 and "ttyUSB0"
        // must give "/dev/ttyUSB0".
        const char *text, *want;
    } cases[] = {
        {"sensor1", 1, "ttyUSB0", "/dev/ttyUSB0"},
        {"sensor1", 2, "ttyACM0", "/dev/ttyACM0"},
        {"/dev/sensor1", 1, "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"./sensor1", 1, "ttyUSB0", "/dev/ttyUSB0"},
        // No alias, or an alias that resolved to nothing: the argument as given.
        {"ttyUSB0", -1, "ttyUSB0", "ttyUSB0"},
        {"links/ttyS1", -1, "links/ttyS1", "links/ttyS1"},
        {"sensor1", 0, "sensor1", "sensor1"},
        {"/dev/sensor1", 0, "/dev/sensor1", "/dev/sensor1"},
    };
    for (const auto& c : cases) {
        hwalias::answer found;
        found.result = c.result;
        found.text = c.text;
        EXPECT_EQ(portcall::device_path(c.arg, found), c.want) << c.arg << " " << c.result;
    }
}

// The sign of the result picks the wording, but an empty file name silences the hint: -1 gives a
// line in one row and nothing in another.
TEST(AliasHint, OnlyForAnAliasFileThatGaveNoDevice)
{
    const char* etc = "/etc/hwalias.d/sensor1.conf";
    const struct {
        const char* arg;
        int result;
        const char* file;
        std::optional<std::string> want;
    } cases[] = {
        {"/dev/sensor1", 0, etc,
         "Alias sensor1 (/etc/hwalias.d/sensor1.conf) resolves to no device; "
         "try: hwalias show sensor1\n"},
        {"sensor1", 0, etc,
         "Alias sensor1 (/etc/hwalias.d/sensor1.conf) resolves to no device; "
         "try: hwalias show sensor1\n"},
        {"/dev/sensor1", -1, "/home/u/.hwalias.d/sensor1.conf",
         "Alias sensor1: /home/u/.hwalias.d/sensor1.conf is empty or cannot be read; "
         "try: hwalias show sensor1\n"},
        {"/dev/sensor1", 1, etc, std::nullopt}, // resolved
        {"/dev/ttyUSB0", -1, "", std::nullopt}, // no alias file: a plain device path
    };
    for (const auto& c : cases) {
        hwalias::answer found;
        // `text` stays unset because alias_hint() reads only the result and the file.
        found.result = c.result;
        found.file = c.file;
        EXPECT_EQ(portcall::alias_hint(c.arg, found), c.want) << c.arg << " " << c.result;
    }
}

} // namespace
