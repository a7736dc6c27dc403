// The colsift program run as a user runs it: arguments, bytes on standard input, and the exact
// bytes on standard output and standard error, with the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

struct result {
    int status = -1;
    std::string out, err;
};

std::string slurp(FILE* f)
{
    std::string s;
    std::rewind(f);
    char b[65536];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;)
        s.append(b, n);
    return s;
}

// Runs colsift with `args`, `input` on standard input and standard output and standard error in
// temporary files; `out_path` and `in_path` name other files for standard output and input.
result run(std::vector<std::string> args, const std::string& input, const char* out_path = nullptr,
           const char* in_path = nullptr)
{
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    std::vector<char*> argv{const_cast<char*>(COLSIFT_BIN)};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = out_path ? open(out_path, O_WRONLY) : fileno(out);
        dup2(in_path ? open(in_path, O_RDONLY) : fileno(in), 0);
        dup2(o, 1);
        dup2(fileno(err), 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    result r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    r.out = slurp(out);
    r.err = slurp(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return r;
}

const std::string usage_text = "\ncolsift formats data on stdin by tag to column format on stdout\n"
                               "Version 0.9 120312\n\n"
                               "Example\n"
                               "colsift 2 ID=#s T=#s V_MCU=#s < infile > outfile\n"
                               "2 first fields copied as-is. Labels w. ID= T= V_MCU= are "
                               "extracted and copied w/o label\n\n";

TEST(Colsift, UsageWithoutInputRead)
{
    const std::vector<std::vector<std::string>> cases = {{"-h"}, {"-h", "ID=%s"}, {}};
    for (const auto& args : cases) {
        const result r = run(args, "ID=1\n");
        EXPECT_EQ(r.status, 255) << args.size();
        EXPECT_EQ(r.out, usage_text) << args.size();
        EXPECT_EQ(r.err, "");
    }
}

TEST(Colsift, ExactOutputBytes)
{
    const std::string rec = "2021-03-04  9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n";
    const struct {
        std::vector<std::string> args;
        std::string in, want;
    } cases[] = {
        {{"2", "ID=%s", "T=%s", "V_MCU=%s"}, rec, "2021-03-04 9:05:03 7 21.5 3.30 \n"},
        {{"3", "UT=%s"}, rec, "2021-03-04 9:05:03 UT=1614848703 1614848703 \n"},
        {{"2", "ID=#s", "T=#s", "V_MCU=#s"}, rec, "2021-03-04 9:05:03 Miss Miss Miss \n"},
        {{"2", "-h"}, "a b c\n", "a b Miss \n"},
        {{"-hx", "ID=%s"}, "ID=1\n", "1 \n"}, // copy count 0
        {{"-H"}, "a\n", "\n"},
        {{"3x", "ID=%s"}, "a b c d\n", "a b c Miss \n"},
        {{"5", "ID=%s"}, "a b\n", "a b\n Miss \n"}, // last field copied with its newline
        {{"2", "ID=%s"}, "a b\n", "a b\n Miss \n"},
        {{"1", "ID=%s"}, "a b\n", "a Miss \n"},
        {{"1", "ID=%s"}, "\n", "\n Miss \n"},
        {{"0", "ID=%s"}, "\n\n", "Miss \nMiss \n"},
        {{"0"}, "a\nb\n", "\n\n"},
        {{"-3", "ID=%s"}, "ID=4 x\n", "4 \n"},
        {{"0", "ID=%s"}, "ID=1 ID=2\nID=5 ID=\nID= ID I\n", "2 \n5 \nMiss \n"},
        {{"0", "ID=%s"}, "ID=1\nT=2\n", "1 \nMiss \n"}, // nothing carries over to the next line
        {{"0", "ID=%s", "T=%s"}, "ID=5\tT=3\n", "5 Miss \n"},
        {{"0", "ID=%s", "V=%s", "T=%s"}, "XID=5 V_MCU=3.30 TT=1\n", "Miss Miss Miss \n"},
        {{"2", "ID=%s"}, "a  b   ID=9  \n", "a b 9 \n"},
        {{"1", "ID=%s"}, "ID=1 x\nID=2", "ID=1 1 \nID=2 2 \n"}, // last line without newline
        {{"1", "ID=%s"}, "a\0ID=1\nb ID=2\n"s, "a Miss \nb 2 \n"},
        {{"0", "T=%d", "T=%f", "T=%2c"}, "T=21.5\n", "21 21.5 21 \n"},
        {{"0", "ID=%s"}, "", ""},
    };
    for (const auto& c : cases) {
        const result r = run(c.args, c.in);
        EXPECT_EQ(r.out, c.want) << c.in;
        EXPECT_EQ(r.status, 0) << c.in;
        EXPECT_EQ(r.err, "");
    }
}

TEST(Colsift, LongLinesManySelectorsLongValues)
{
    // 50 selectors, values of 100 characters, a line far longer than 8191 characters.
    std::vector<std::string> args{"1"};
    std::string line = "head", want = "head ";
    for (int k = 0; k < 50; ++k) {
        args.push_back("K" + std::to_string(k) + "=%s");
        const std::string v(100 + k, static_cast<char>('a' + k % 26));
        line += " K" + std::to_string(k) + "=" + v + " " + std::string(300, 'z');
        want += v + " ";
    }
    const result r = run(args, line + "\n" + line + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want + "\n" + want + "\n");
}

TEST(Colsift, RefusedSelectorsBeforeReadingInput)
{
    for (const char* sel : {"ID=%d%s", "%n", "ID=%[abc", "%ms", "%ls", "T=%s%"}) {
        const result r = run({"2", "ID=%s", sel}, "ID=1\n");
        EXPECT_EQ(r.status, 255) << sel;
        EXPECT_EQ(r.out, "") << sel;
        EXPECT_NE(r.err.find(sel), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err; // one line
    }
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
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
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

} // namespace
