// Mode selection and option scanning.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace portcall;

namespace {

// Scans made-up command lines and compares what comes back with tables of wanted results. The
// helper puts the program name in front as argument 0, takes the mode's defaults from that same
// name and scans from there, so the device indexes expected below count the program name too.
// Where a case compares whole settings objects, a field changed by mistake fails it as surely as
// one left unset. The number parser is tested directly, and no case reads or sets the global
// settings, so the tests can run in any order.
scan_result scan(const char* argv0, std::vector<const char*> args)
{
    // The vector is a copy, so this leaves the caller's table row as it was, and the same row can
    // be scanned twice.
    args.insert(args.begin(), argv0);
    return scan_options(mode_defaults(argv0), static_cast<int>(args.size()), args.data());
}

} // namespace

// The whole component has to match, case included: a digit or a suffix after the name, or a
// matching directory earlier in the path, gives all-zero settings and no mode.
TEST(ModeDefaults, ChosenByTheLastPathComponentOnly)
{
    settings query;
    query.invokation = query_mode;
    query.baud = B9600;
    settings logger;
    logger.invokation = logger_mode;
    logger.baud = B38400;
    logger.background = logger.loop = logger.date = logger.utime = true;
    const struct {
        const char* argv0;
        settings want;
    } cases[] = {
        {"portcall", query},       {"/usr/local/bin/portcall", query},  {"./meterd", logger},
        {"meterd", logger},        {"portcall2", settings{}},           {"Portcall", settings{}},
        {"meterd.sh", settings{}}, {"/opt/portcall/other", settings{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mode_defaults(c.argv0), c.want) << c.argv0;
}

TEST(ScanOptions, FindsDeviceAndMessageWords)
{
    // Counted with the program name as 0, the three options are 1 to 3 and the device is 4;
    // scanning ends there, and the two words after it belong to the message.
    const auto r = scan("portcall", {"-9600", "-19200", "-loop", "/dev/ttyUSB0", "-date", "q1"});
    EXPECT_EQ(r.what, command::run);
    EXPECT_EQ(r.device, 4);
    EXPECT_EQ(r.set.baud, B19200); // the later speed wins
    EXPECT_TRUE(r.set.loop);
    EXPECT_FALSE(r.set.date); // behind the device argument it is a message word
    EXPECT_EQ(r.set.filename, std::nullopt);
}

TEST(ScanOptions, EachOptionSetsItsSetting)
{
    const struct {
        const char* option;
        speed_t baud;
        // The bool member the option turns on; null in the speed rows, which change only the
        // speed.
        bool settings::*flag;
    } cases[] = {
        {"-300", B300, nullptr},           {"-600", B600, nullptr},
        {"-1200", B1200, nullptr},         {"-2400", B2400, nullptr},
        {"-4800", B4800, nullptr},         {"-9600", B9600, nullptr},
        {"-19200", B19200, nullptr},       {"-38400", B38400, nullptr},
        {"-57600", B57600, nullptr},       {"-115200", B115200, nullptr},
        {"-230400", B230400, nullptr},     {"-loop", B0, &settings::loop},
        {"-date", B0, &settings::date},    {"-utime", B0, &settings::utime},
        {"-utc", B0, &settings::utc},      {"-preamble", B0, &settings::add_preamble},
        {"-b", B0, &settings::background},
    };
    for (const auto& c : cases) {
        // A name without a mode starts from all-zero settings, so a difference can only come from
        // the option itself. Under "portcall" the speed is B9600 already, and the -9600 row would
        // prove nothing.
        const auto r = scan("other", {c.option, "dev"});
        settings want;
        want.baud = c.baud;
        if (c.flag)
            want.*c.flag = true;
        EXPECT_EQ(r.what, command::run) << c.option;
        EXPECT_EQ(r.device, 2) << c.option;
        EXPECT_EQ(r.set, want) << c.option;
    }
}

// -iso asks for the date part (as -date does) and gives it its RFC 3339 form, in both modes;
// beside -date it is still one date part.
TEST(ScanOptions, IsoAsksForTheDatePartInItsOwnForm)
{
    const struct {
        const char* argv0;
        std::vector<const char*> args;
    } cases[] = {
        {"portcall", {"-iso", "dev"}},
        {"portcall", {"-date", "-iso", "dev"}},
        {"portcall", {"-iso", "-date", "dev"}},
        {"meterd", {"-iso", "dev"}},
    };
    for (const auto& c : cases) {
        const auto r = scan(c.argv0, c.args);
        // Starting from the defaults matters for the meterd row: its date part is on before any
        // option, so only the form changes there.
        settings want = mode_defaults(c.argv0);
        want.date = want.iso = true;
        EXPECT_EQ(r.what, command::run) << c.argv0 << " " << c.args[0];
        EXPECT_EQ(r.set, want) << c.argv0 << " " << c.args[0];
    }
    EXPECT_EQ(scan("portcall", {"-iso"}).what, command::usage); // no device argument
    // The option is an exact argument, so a longer word that begins with it is unknown, not -iso
    // with a value.
    EXPECT_EQ(scan("portcall", {"-isox", "dev"}).what, command::usage);
}

TEST(ScanOptions, OutputFileAndTimeoutAreJoinedToTheOption)
{
    const struct {
        std::vector<const char*> args;
        // A lone -f gives a filename that is present but empty, which differs from the nullopt of
        // a command line without -f.
        const char* filename;
        const char* timeout;
        int device;
    } cases[] = {
        {{"-fout.txt", "/dev/ttyUSB0"}, "out.txt", "", 2},
        {{"-f", "out.txt"}, "", "", 2}, // a separate word is the device argument
        {{"-fa", "-fb", "dev"}, "b", "", 3},
        {{"-t5", "-fa", "dev"}, "a", "5", 3},
        {{"-t1", "-t0.25", "-fa", "dev"}, "a", "0.25", 4}, // the later value wins
    };
    for (const auto& c : cases) {
        const auto r = scan("portcall", c.args);
        // ASSERT, not EXPECT: the next line dereferences the optional, which is undefined when it
        // is empty, so the test has to end here.
        ASSERT_TRUE(r.set.filename.has_value());
        EXPECT_EQ(*r.set.filename, c.filename);
        EXPECT_EQ(r.set.timeout_text, c.timeout);
        EXPECT_EQ(r.device, c.device);
    }
}

TEST(ScanOptions, BadOrIncompleteCommandLineNeedsUsage)
{
    // Three kinds of refusal: words that are no exact option or listed speed, a -t value that is
    // missing, zero or no number, and options with no device after them.
    const std::vector<const char*> cases[] = {
        {"-"},
        {"-bx", "dev"},
        {"-9600x", "dev"},
        {"-Loop", "dev"},
        {"-1800", "dev"},
        {"-t", "dev"},
        {"-t0", "dev"},
        {"-tx", "dev"},
        {"-help", "dev"},
        {"--help", "-x", "dev"}, // the unknown option is found first
        {"-loop"},               // options only: no device argument
        {"-9600", "-date"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(scan("portcall", args).what, command::usage) << args[0];
        // No row leaves a device index behind, not even those where a device word does follow the
        // refused option.
        EXPECT_EQ(scan("portcall", args).device, 0) << args[0];
    }
}

// -r is a logger's own: a query has no line to wait for, and gets the usage text for it.
TEST(ScanOptions, ReconnectOnlyForALogger)
{
    const auto logger = scan("meterd", {"-r", "/dev/ttyUSB0"});
    EXPECT_EQ(logger.what, command::run);
    EXPECT_TRUE(logger.set.reconnect);
    EXPECT_EQ(scan("portcall", {"-r", "/dev/ttyUSB0"}).what, command::usage);
}

TEST(ScanOptions, HelpAndVersionAmongTheOptions)
{
    // The first two rows show that these texts need no device argument. An option met before
    // --help does not get in its way, and --version followed by --help gives the help.
    const struct {
        std::vector<const char*> args;
        command want;
    } cases[] = {
        {{"--help"}, command::help},
        {{"--version"}, command::version},
        {{"-9600", "--help", "dev", "q1"}, command::help},
        {{"--version", "--help"}, command::help},
        {{"dev", "--help"}, command::run}, // behind the device argument it is a word
    };
    for (const auto& c : cases)
        EXPECT_EQ(scan("meterd", c.args).what, c.want) << c.args[0];
}

TEST(ParseSeconds, DigitsWithAnOptionalFractionAboveZero)
{
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // The fraction adds to the whole seconds: 2.25 is 2 s and 250 ms. Zero is judged by the
    // digits, not by the rounded result: 0.000 is refused, while a tenth of a nanosecond becomes 1
    // ns. Twenty nines are held to 999'999'999 s, about 1e18 ns, which still fits a signed 64-bit
    // count.
    const struct {
        const char* text;
        std::optional<nanoseconds> want;
    } cases[] = {
        {"5", seconds(5)},
        {"0.5", milliseconds(500)},
        {"2.25", milliseconds(2250)},
        {"007", seconds(7)},
        {"0.000000001", nanoseconds(1)},
        {"0.0000000001", nanoseconds(1)}, // finer than the clock: still a wait
        {"99999999999999999999", seconds(999'999'999)},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0.000", std::nullopt},
        {".5", std::nullopt},
        {"5.", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1e3", std::nullopt},
        {"5s", std::nullopt},
        {" 5", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_seconds(c.text), c.want) << c.text;
}
