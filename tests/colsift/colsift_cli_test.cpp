// The colsift program run as a user runs it: arguments, exit statuses, and the exact bytes on
// standard output and standard error. What it makes of lines is tested in colsift/.
#include "facility.hpp"
#include "process.hpp"
#include "scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct result {
    int status = -1;
    std::string out, err;
    off_t input_read = -1; // bytes of standard input that the program read
};

// Runs colsift with `args` and `input` on standard input (a temporary file, so that what the
// program read shows in its offset); `out_path` and `in_path` name other files for standard output
// and input. `memory` limits the address space of the program, when not zero. `path` names the
// scan path to take (COLSIFT_SCAN_PATH).
result run_on_path(const char* path, const std::vector<std::string>& args, const std::string& input,
                   const char* out_path, const char* in_path, rlim_t memory)
{
    FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    const int other_in = in_path ? open(in_path, O_RDONLY | O_CLOEXEC) : -1;
    test_support::run_options o;
    o.argv = {COLSIFT_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_fd = in_path ? other_in : fileno(in);
    o.stdout_path = out_path ? out_path : "";
    const std::string chosen = std::string("COLSIFT_SCAN_PATH=") + path;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, chosen.find('=') + 1) != "COLSIFT_SCAN_PATH=")
            o.env.emplace_back(*e);
    o.env.push_back(chosen);
    o.timeout = std::chrono::seconds(60); // only a guard against a program that never ends
    if (memory != 0)
        o.in_child = [memory](int) {
            const rlimit limit{memory, memory};
            setrlimit(RLIMIT_AS, &limit);
        };
    const test_support::result ran = test_support::run(o);
    result r;
    r.status = ran.signal != 0 ? 1000 + ran.signal : ran.status;
    r.input_read = lseek(fileno(in), 0, SEEK_CUR); // the child shared the file offset
    r.out = ran.out;
    r.err = ran.err;
    std::fclose(in);
    if (other_in >= 0)
        close(other_in);
    return r;
}

// run_on_path() on every scan path this processor has, which must all give the same result; that
// result.
result run(const std::vector<std::string>& args, const std::string& input,
           const char* out_path = nullptr, const char* in_path = nullptr, rlim_t memory = 0)
{
    result first;
    bool have_first = false;
    for (const colsift::scan_path path : colsift::usable_paths()) {
        const char* name = colsift::path_name(path);
        const result r = run_on_path(name, args, input, out_path, in_path, memory);
        if (!have_first) {
            first = r;
            have_first = true;
            continue;
        }
        EXPECT_EQ(r.status, first.status) << name;
        EXPECT_EQ(r.out, first.out) << name;
        EXPECT_EQ(r.err, first.err) << name;
        EXPECT_EQ(r.input_read, first.input_read) << name;
    }
    return first;
}

// The usage text with the version line given.
std::string help_text(const std::string& version)
{
    return "\ncolsift formats data on stdin by tag to column format on stdout\n"
           "Version " +
           version +
           "\n\n"
           "Example\n"
           "colsift 2 ID=%s T=%s V_MCU=%s < infile > outfile\n"
           "2 first fields copied as-is. Labels w. ID= T= V_MCU= are "
           "extracted and copied w/o label\n\n";
}
// The usage text of no arguments keeps its own version line, byte for byte.
const std::string usage_text = help_text("0.9 120312");

TEST(Colsift, UsageHelpAndVersionWithoutReadingInput)
{
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 255, usage_text},
        {{"-h"}, 255, usage_text},
        {{"-h", "ID=%s"}, 255, usage_text},
        {{"--help"}, 0, help_text(PROJECT_VERSION)},
        {{"--help", "ID=%s"}, 0, help_text(PROJECT_VERSION)},
        {{"--version"}, 0, "colsift " PROJECT_VERSION "\n"},
    };
    for (const auto& c : cases) {
        const result r = run(c.args, "ID=1\n");
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.out, c.out) << c.args.size();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.input_read, 0);
    }
}

TEST(Colsift, CountIsADecimalInteger)
{
    for (const char* count :
         {"x", "", "3x", "-hx", "-H", "2.0", "+", "-", " 2 ", "0x10", "--help2", "--", "2\n"}) {
        const result r = run({count, "ID=%s"}, "ID=1\n");
        EXPECT_EQ(r.status, 255) << count;
        EXPECT_EQ(r.out, "") << count;
        EXPECT_EQ(r.input_read, 0) << count;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err; // one line
    }
    EXPECT_EQ(run({"3x", "ID=%s"}, "").err, "colsift: count '3x' refused: not a decimal integer\n");
    EXPECT_EQ(run({"2\n"}, "").err, "colsift: count '2\\n' refused: not a decimal integer\n");

    // Blanks and a sign before the digits; options after the count are selectors.
    const struct {
        std::vector<std::string> args;
        const char* out;
    } accepted[] = {
        {{" 2", "ID=%s"}, "a b Miss \n"},
        {{"\t+2", "ID=%s"}, "a b Miss \n"},
        {{"-3", "ID=%s"}, "Miss \n"},
        {{"007"}, "a b c\n \n"},
        {{"99999999999999999999999"}, "a b c\n \n"},
        {{"2", "-h", "--help", "--version"}, "a b Miss Miss Miss \n"},
    };
    for (const auto& c : accepted) {
        const result r = run(c.args, "a b c\n");
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// The diagnostic COLSIFT_SCAN_PATH takes a path this processor runs, and refuses any other
// before reading input. (run() takes every path it has.)
TEST(Colsift, ScanPathOnlyOneThisProcessorRuns)
{
    for (const char* path : {"fastest", "AVX2", "avx2 ", "neon"}) {
        const result r = run_on_path(path, {"0", "ID=%s"}, "ID=1\n", nullptr, nullptr, 0);
        EXPECT_EQ(r.status, 255) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.input_read, 0) << path;
        EXPECT_EQ(r.err, std::string("colsift: scan path '") + path +
                             "' refused: not one this processor runs\n");
    }
    const result r = run_on_path("portable", {"0", "ID=%s"}, "ID=1\n", nullptr, nullptr, 0);
    EXPECT_EQ(r.out, "1 \n");
}

TEST(Colsift, RecordLinesToColumns)
{
    const result r = run({"2", "ID=%s", "T=%s", "V_MCU=%s"},
                         "2021-03-04  9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n"
                         "2021-03-04  9:05:13 UT=1614848713 ID=8 V_MCU=3.31\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2021-03-04 9:05:03 7 21.5 3.30 \n2021-03-04 9:05:13 8 Miss 3.31 \n");
    EXPECT_EQ(r.err, "");
}

TEST(Colsift, RefusedSelectorsBeforeReadingInput)
{
    for (const char* sel : {"ID=%d%s", "%n", "ID=%[abc", "%ms", "%ls", "T=%s%"}) {
        const result r = run({"2", "ID=%s", sel}, "ID=1\n");
        EXPECT_EQ(r.status, 255) << sel;
        EXPECT_EQ(r.out, "") << sel;
        EXPECT_EQ(r.input_read, 0) << sel;
        EXPECT_NE(r.err.find(sel), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err; // one line
    }
    EXPECT_EQ(run({"0", "ID=%n\n"}, "").err,
              "colsift: selector 'ID=%n\\n' refused: %n is not supported\n");
}

TEST(Colsift, WriteErrorGivesStatusOne)
{
    // A few bytes fail only at the final flush; many fail on the way.
    for (const std::size_t lines : {std::size_t{1}, std::size_t{100000}}) {
        std::string in;
        for (std::size_t i = 0; i < lines; ++i)
            in += "ID=12345 T=1\n";
        const result r = run({"0", "ID=%s"}, in, "/dev/full");
        EXPECT_EQ(r.status, 1) << lines;
        EXPECT_EQ(r.err, "colsift: write error on standard output: No space left on device\n");
    }
    for (const char* option : {"--help", "--version"}) {
        const result r = run({option}, "", "/dev/full");
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, "colsift: write error on standard output: No space left on device\n");
    }
}

TEST(Colsift, ReadErrorGivesStatusOne)
{
    // A directory as standard input: opening works, reading fails.
    const result r = run({"0", "ID=%s"}, "", nullptr, "/");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "colsift: read error on standard input: Is a directory\n");
}

#ifndef COLSIFT_SANITIZED // AddressSanitizer reserves more address space than any limit here
TEST(Colsift, LineTooLongForTheMemoryGivesStatusOne)
{
    SKIP_UNLESS_FACILITY(test_support::address_space_limit_holds(),
                         "an address-space limit (RLIMIT_AS) that holds");
    // With 64 MiB of address space, a line of 80 MiB cannot be held; the line before it is out.
    const std::string in = "a ID=1\n" + std::string(80 << 20, 'x') + "\n";
    const result r = run({"1", "ID=%s"}, in, nullptr, nullptr, 64 << 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a 1 \n");
    EXPECT_EQ(r.err, "colsift: no memory left for a line this long: Cannot allocate memory\n");
}
#endif

} // namespace
