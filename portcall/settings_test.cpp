// Mode selection and option scanning.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace portcall;

namespace {

scan_result scan(const char* argv0, std::vector<const char*> args)
{
    args.insert(args.begin(), argv0);
    return scan_options(mode_defaults(argv0), static_cast<int>(args.size()), args.data());
}

} // namespace

TEST(ModeDefaults, ChosenByTheLastPathComponentOnly)
{
    settings query;
    query.invokation = 1;
    query.baud = 13;
    settings logger;
    logger.invokation = 2;
    logger.baud = 15;
    logger.background = logger.loop = logger.date = logger.utime = 1;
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
    const auto r = scan("portcall", {"-9600", "-19200", "-loop", "/dev/ttyUSB0", "-date", "q1"});
    EXPECT_EQ(r.device, 4);
    EXPECT_EQ(r.set.baud, 14); // the later speed wins
    EXPECT_EQ(r.set.loop, 1);
    EXPECT_EQ(r.set.date, 0); // behind the device argument it is a message word
    EXPECT_EQ(r.filename, nullptr);
}

TEST(ScanOptions, EachOptionSetsItsSetting)
{
    const struct {
        const char* option;
        long baud;
        int settings::*flag;
    } cases[] = {
        {"-300", 7, nullptr},
        {"-600", 8, nullptr},
        {"-1200", 9, nullptr},
        {"-2400", 11, nullptr},
        {"-4800", 12, nullptr},
        {"-9600", 13, nullptr},
        {"-19200", 14, nullptr},
        {"-38400", 15, nullptr},
        {"-loop", 0, &settings::loop},
        {"-date", 0, &settings::date},
        {"-utime", 0, &settings::utime},
        {"-utc", 0, &settings::utc},
        {"-preamble", 0, &settings::add_preamble},
        {"-b", 0, &settings::background},
    };
    for (const auto& c : cases) {
        const auto r = scan("other", {c.option, "dev"});
        settings want;
        want.baud = c.baud;
        if (c.flag)
            want.*c.flag = 1;
        EXPECT_EQ(r.device, 2) << c.option;
        EXPECT_EQ(r.set, want) << c.option;
    }
}

TEST(ScanOptions, OutputFileNameIsJoinedToTheOption)
{
    const struct {
        std::vector<const char*> args;
        const char* filename;
        int device;
    } cases[] = {
        {{"-fout.txt", "/dev/ttyUSB0"}, "out.txt", 2},
        {{"-f", "out.txt"}, "", 2}, // a separate word is the device argument
        {{"-fa", "-fb", "dev"}, "b", 3},
    };
    for (const auto& c : cases) {
        const auto r = scan("portcall", c.args);
        ASSERT_NE(r.filename, nullptr);
        EXPECT_STREQ(r.filename, c.filename);
        EXPECT_EQ(r.device, c.device);
    }
}

TEST(ScanOptions, BadOrIncompleteCommandLineNeedsUsage)
{
    const std::vector<const char*> cases[] = {
        {"-"},
        {"-bx", "dev"},
        {"-9600x", "dev"},
        {"-Loop", "dev"},
        {"-1800", "dev"},
        {"-loop"}, // options only: no device argument
        {"-9600", "-date"},
    };
    for (const auto& args : cases)
        EXPECT_EQ(scan("portcall", args).device, 0) << args[0];
}
