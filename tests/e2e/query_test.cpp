// portcall in query mode against the simulated board: bytes on the line, record lines, line
// settings, usage texts and the failures that end a run.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;
using QueryUsage = in_sandbox;
using QuerySend = in_sandbox;
using QueryRecord = in_sandbox;
using QueryLine = in_sandbox;

namespace {

// Ends reads after 0.3 s of silence, as `stty min 0 time 3` would: runs end at a quiet line.
const std::vector<std::string> quiet_ends = {"--vtime", "3"};

// The first list comes in by value, so the caller's vector stays unchanged and a braced temporary
// works too. Order is kept, with the items of b after those of a.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// portcall (or another name of it) with these arguments.
result portcall(const sandbox& sb, std::vector<std::string> args, run_options o = {})
{
    // A caller that fills argv itself chooses argv[0]; the arguments are then added behind
    // whatever is already there. Only an empty argv gets the default name.
    if (o.argv.empty())
        o.argv = {PORTCALL_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return sb.run(o);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (const char c : bytes) {
        // Plain char may be signed. Without the cast a byte such as 0xAA could be negative, and
        // its shifted value would index before the table. As unsigned it splits into 10 and 10 and
        // gives "aa".
        const auto byte = static_cast<unsigned char>(c);
        h += digits[byte >> 4];
        h += digits[byte & 15];
    }
    return h;
}

// Compared as a whole with standard output, so each space and newline counts, the leading and
// trailing empty lines included.
const char usage_portcall[] = "\nportcall sends a string to terminal/USB and reads the response\n"
                              "Version 2.1 120521\n"
                              "\n"
                              "portcall [-BAUDRATE] [-loop] [-date] [-utc] DEV string\n"
                              " -loop forces repeatable reeds\n"
                              " -date print cur. date/time on each line\n"
                              " -utime time in unix format\n"
                              " -utc time in UTC\n"
                              " -b run in background\n"
                              " -fFILENAME redirect output to FILENAME\n"
                              " Valid baudrates 4800, 9600 (Default), 19200, 38400 bps\n"
                              " Example: portcall -38400  /dev/ttyUSB0 q1\n"
                              "\n";

const char usage_meterd[] =
    "\nmeterd daemon reads from serial/USB and writes sensor data in a file\n"
    "Version 2.1 120521\n"
    "\n"
    "meterd [-utc] -ffile DEV\n"
    " -utc time in UTC\n"
    " Example: meterd  -f/var/data/sensors.dat /dev/ttyUSB0\n";

} // namespace

TEST_F(QueryUsage, TextOfTheModeAndStatus255)
{
    sandbox sb;
    const struct {
        std::string name; // argv[0]
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {PORTCALL_BIN, {}, usage_portcall},
        {METERD_BIN, {}, usage_meterd},
        {"other", {}, ""},
        {"/some/dir/portcall", {"-Loop", "/dev/null"}, usage_portcall},
        {PORTCALL_BIN, {"-"}, usage_portcall},
        {PORTCALL_BIN, {"-9600x", "/dev/null"}, usage_portcall},
        // Options only, no device argument.
        {PORTCALL_BIN, {"-loop", "-date"}, usage_portcall},
        {METERD_BIN, {"-utc", "-f/tmp/x"}, usage_meterd},
        {"other", {"-9600"}, ""},
    };
    for (const auto& c : cases) {
        run_options o;
        // The executable is the same in every case and only argv[0] varies, so the different texts
        // for equal arguments can come only from the name the program was called by.
        o.program = PORTCALL_BIN;
        o.argv = {c.name};
        const result r = portcall(sb, c.args, o);
        EXPECT_EQ(r.out, c.want) << c.name << " " << c.args.size();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(QuerySend, ExactBytesOnTheLine)
{
    // The explicit length keeps the zero byte: built from the bare literal, the string would end
    // after its first byte.
    const std::string preamble("\xAA\x00\xFF\x01", 4);
    // Two of these words, each with its carriage return, make 10002 bytes, which is more than one
    // send buffer holds.
    const std::string long_word(5000, 'w');
    // Without a word the board does not answer: a query then ends with "No reply" (3).
    const struct {
        std::string name; // argv[0]
        std::vector<std::string> before, words;
        std::string want;
        int status;
    } cases[] = {
        {PORTCALL_BIN, {}, {"q1", "q2"}, "q1\rq2\r", 0},
        {PORTCALL_BIN, {}, {""}, "\r", 0},
        {PORTCALL_BIN, {}, {}, "", 3},
        {PORTCALL_BIN, {}, {"-loop"}, "-loop\r", 0}, // behind the device it is a word
        {PORTCALL_BIN, {"-preamble"}, {"q1", "q2"}, preamble + "q1\rq2\r", 0},
        {PORTCALL_BIN, {"-preamble"}, {}, preamble, 3},
        // Longer than the 8192-byte send buffer: sent whole.
        {PORTCALL_BIN, {}, {long_word, long_word}, long_word + "\r" + long_word + "\r", 0},
        {"other", {"-preamble"}, {"q1"}, "", 0}, // no mode: no reply is no failure
    };
    for (const auto& c : cases) {
        // A new sandbox and board for each case, so the input read back at the end holds the bytes
        // of this run alone.
        sandbox sb;
        board b{sb, quiet_ends};
        run_options o;
        o.program = PORTCALL_BIN;
        o.argv = {c.name};
        // Builds options, device, words in that order. The position matters: "-loop" in words
        // lands behind the device and must be sent as text, while "-preamble" in before lands
        // ahead of it and acts as an option.
        const result r = portcall(sb, with(with(c.before, {b.path()}), c.words), o);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Compared as hex so that a failure message shows zero bytes and control characters
        // readably.
        EXPECT_EQ(hex(b.input()), hex(c.want)) << c.words.size();
    }
}

TEST_F(QuerySend, LoggerModeSendsNothing)
{
    sandbox sb;
    board b{sb, with(quiet_ends, {"--stream", "20", "--records", "3"})};
    const std::string data = sb.root() + "/data";
    run_options o;
    // The preamble option and two words are given on purpose: a query would send them all, so an
    // empty board input shows that this mode ignores them.
    o.argv = {METERD_BIN, "-preamble", "-f" + data, b.path(), "x", "y"};
    const result r = sb.run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.input(), "");
}

TEST_F(QueryRecord, PrefixFromOneClockReading)
{
    // The hour is padded with a space, not a zero, hence the class that allows either in its first
    // place; the other fields have leading zeros.
    const std::string date = R"((\d{4})-(\d\d)-(\d\d) ([ \d]\d):(\d\d):(\d\d) )";
    const std::string text = R"((ID=1 T=\d+\.\d V_MCU=\d\.\d\d\n))";
    const struct {
        std::vector<std::string> options;
        std::string pattern;
        long offset; // hours that the calendar part is behind UTC, in TZ=EST5
    } cases[] = {
        {{"-date", "-utime", "-utc"}, "^" + date + R"(UT=(\d+) )" + text + "$", 0},
        {{"-date", "-utime"}, "^" + date + R"(UT=(\d+) )" + text + "$", 5},
        {{"-utime", "-utc"}, R"(^UT=(\d+) )" + text + "$", 0},
        {{"-date"}, "^" + date + text + "$", 5},
        {{"-utc"}, "^" + text + "$", 0},
        {{}, "^" + text + "$", 0},
    };
    for (const auto& c : cases) {
        sandbox sb;
        board b{sb};
        run_options o;
        // A POSIX zone five hours behind UTC with no daylight saving rule, so the offset of 5 in
        // the table holds on any day of the year.
        o.env = {"TZ=EST5"};
        // The two readings around the run bound the second that the program can have printed.
        const std::time_t before = std::time(nullptr);
        const result r = portcall(sb, with(c.options, {b.path(), "q1"}), o);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex(c.pattern))) << r.out;
        // The calendar part must name a second within the run, in the zone asked for.
        bool matched = false;
        // Tries each second of the run, both ends included. One t must explain the calendar part
        // and the UT number together: if the date came from second 100 and UT from 101, neither
        // candidate would match, which is how two separate clock readings would show up.
        for (std::time_t t = before; t <= after && !matched; ++t) {
            // Shifting the time and then formatting it as UTC gives the expected local time
            // without touching the time zone of the test process. For example, 12:00:00 UTC with
            // offset 5 becomes " 7:00:00".
            const std::time_t shown = t - c.offset * 3600;
            std::tm tm{};
            gmtime_r(&shown, &tm);
            char want[64];
            std::snprintf(want, sizeof want, "%04d-%02d-%02d %2d:%02d:%02d ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            const bool has_date = c.pattern.starts_with("^" + date);
            const bool has_ut = c.pattern.find("UT=") != std::string::npos;
            // With neither option the prefix is empty and the first t matches at once; the regular
            // expression above has then already checked the whole line.
            const std::string prefix = (has_date ? std::string(want) : "") +
                                       (has_ut ? "UT=" + std::to_string(t) + " " : "");
            matched = r.out.starts_with(prefix);
        }
        EXPECT_TRUE(matched) << r.out;
    }
}

TEST_F(QueryRecord, OneRecordOrLoopUntilTheLineIsQuiet)
{
    // The byte 1a ends a record and is not printed. Without -loop the first record ends the run,
    // so "41 1a 42 1a" gives just "A". In the stripped case 9a loses its top bit and becomes 1a,
    // so it ends the record as well.
    const struct {
        std::vector<std::string> options;
        std::string reply; // hex
        std::string want;
    } cases[] = {
        {{}, "41 1a 42 1a", "A"},
        {{"-loop"}, "41 1a 42 1a", "AB"},
        {{"-loop"}, "1a 0a 42 1a", "\nB"},
        {{}, "1a 42 1a", ""},
        {{"-loop", "-utime"}, "1a 1a", "UT= UT= "}, // two empty records: the prefix alone
        // The line's own settings: carriage returns never arrive, bit 7 is stripped.
        {{}, "41 0d 0a 1a", "A\n"},
        {{}, "41 9a 42 1a", "A"},
        {{}, "41 00 42 1a", "A"}, // a zero byte cuts the text
    };
    for (const auto& c : cases) {
        sandbox sb;
        // The quiet-line setting is what lets the -loop cases finish, since the board's reply
        // holds no mark for the last record.
        board b{sb, with(quiet_ends, {"--reply", c.reply})};
        const result r = portcall(sb, with(c.options, {b.path(), "q1"}));
        EXPECT_EQ(r.status, 0) << r.err;
        // The UT number differs from run to run, so its digits are removed before comparing:
        // "UT=1700000000 " becomes "UT= ".
        EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(UT=\d+)"), "UT="), c.want) << c.reply;
    }
}

TEST_F(QueryRecord, BytesSentBeforeTheOpenAreDiscarded)
{
    sandbox sb;
    // The early bytes contain a 1a in the middle. If they were kept, the part before it would be
    // printed as the first record in place of the reply to q1.
    board b{sb, {"--start", "4a 55 4e 4b 1a 4a 55 4e 4b"}};
    const result r = portcall(sb, {b.path(), "q1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID=1 T=21.2 V_MCU=3.30\n");
}

TEST_F(QueryRecord, LongRecordsLoseNoByte)
{
    // The sizes cover a short record, one that exactly fills a piece, and one that needs three:
    // 16383 + 16383 + 7234 = 40000.
    for (const std::size_t size : {600u, 16383u, 40000u}) {
        std::string record;
        for (std::size_t i = 0; i < size; ++i)
            record += static_cast<char>('a' + i % 26);
        sandbox sb;
        board b{sb, {"--reply", hex(record + "\x1a")}};
        const result r = portcall(sb, {"-utime", b.path(), "q1"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Every line written has the record-line form; together they hold the whole record,
        // in pieces of at most 16383 bytes.
        const std::regex prefix(R"(UT=\d+ )");
        std::string joined;
        std::size_t lines = 0;
        // Index -1 walks the text between the prefixes, not the prefixes themselves. The record is
        // all lowercase letters, so no part of it can be taken for a prefix.
        for (std::sregex_token_iterator it(r.out.begin(), r.out.end(), prefix, -1), end; it != end;
             ++it) {
            // The output starts with a prefix, so the first token is the empty text before it and
            // must not count as a line.
            if (it->length() == 0)
                continue;
            EXPECT_LE(it->length(), 16383);
            joined += *it;
            ++lines;
        }
        EXPECT_TRUE(r.out.starts_with("UT="));
        // Division rounded up: 600 and 16383 give 1, and 40000 gives 56382 / 16383 = 3. An exactly
        // full piece must not be followed by an empty extra line.
        EXPECT_EQ(lines, (size + 16382) / 16383);
        EXPECT_EQ(joined, record);
    }
}

TEST_F(QueryLine, SettingsPutBackAtTheEnd)
{
    sandbox sb;
    board b{sb, quiet_ends};
    // Has to be read before the run, as it is the reference for the comparison afterwards.
    const termios before = settings_of(b.path());
    EXPECT_EQ(portcall(sb, {"-19200", "-loop", b.path(), "q1"}).status, 0);
    EXPECT_TRUE(same_settings(settings_of(b.path()), before));
}

TEST_F(QueryLine, RecordLineThatCannotBeWrittenEndsTheRun)
{
    sandbox sb;
    board b{sb, quiet_ends};
    const termios before = settings_of(b.path());
    run_options o;
    // On Linux, writes to this device fail with ENOSPC, which is where the "No space left on
    // device" text comes from.
    o.stdout_path = "/dev/full";
    const result r = portcall(sb, {"-loop", b.path(), "q1", "q2"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Couldn't write record line: No space left on device\n");
    // The failed run has to clean up like a good one: line settings restored and no entry left in
    // the lock directory.
    EXPECT_TRUE(same_settings(settings_of(b.path()), before));
    EXPECT_TRUE(test_support::entries(sb.lock_dir()).empty());
}

TEST_F(QueryLine, DeviceFailuresEndWithStatus255)
{
    // The two cases fail at different steps. The first path cannot be opened at all; /dev/null
    // opens, but it is no terminal, so reading its attributes fails with ENOTTY.
    sandbox sb;
    const struct {
        std::string device;
        const char* err;
    } cases[] = {
        {"/nonexistent/tty", "bad terminal device, try another: No such file or directory\n"},
        {"/dev/null", "Couldn't get term attributes: Inappropriate ioctl for device\n"},
    };
    for (const auto& c : cases) {
        const result r = portcall(sb, {c.device, "q1"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}
