// The colsift program run as a user runs it: arguments, exit statuses, and the exact bytes on
// standard output and standard error. What it makes of lines is tested in colsift/.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

TEST(Colsift, ArgumentsAndOutputBytes)
{
    const std::string rec = "2021-03-04  9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n";
    const struct {
        std::vector<std::string> args;
        std::string in, want;
    } cases[] = {
        {{"2", "ID=%s", "T=%s", "V_MCU=%s"}, rec, "2021-03-04 9:05:03 7 21.5 3.30 \n"},
        {{"2", "-h"}, "a b c\n", "a b Miss \n"},
        {{"-hx", "ID=%s"}, "ID=1\n", "1 \n"}, // copy count 0
        {{"-H"}, "a\n", "\n"},
        {{"3x", "ID=%s"}, "a b c d\n", "a b c Miss \n"},
        {{"-3", "ID=%s"}, "ID=4 x\n", "4 \n"},
    };
    for (const auto& c : cases) {
        const result r = run(c.args, c.in);
        EXPECT_EQ(r.out, c.want) << c.in;
        EXPECT_EQ(r.status, 0) << c.in;
        EXPECT_EQ(r.err, "");
    }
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
