// Unit tests of the per-line work and the stream loop.
#include "sift.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

colsift::selector compiled(const char* text)
{
    colsift::selector s;
    std::string why;
    EXPECT_TRUE(colsift::compile_selector(text, s, why)) << text << ": " << why;
    return s;
}

colsift::sifter make_sifter(int cpy, std::vector<const char*> texts)
{
    std::vector<colsift::selector> sels;
    for (const char* t : texts)
        sels.push_back(compiled(t));
    return colsift::sifter(cpy, std::move(sels));
}

std::string sift(int cpy, std::vector<const char*> texts, std::string_view line)
{
    auto s = make_sifter(cpy, std::move(texts));
    colsift::out_buffer out;
    s.sift_line(line, out);
    return std::string(out.view());
}

TEST(SiftLine, ColumnsOfARecordLine)
{
    const std::string rec = "2021-03-04  9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n";
    const struct {
        int cpy;
        std::vector<const char*> sels;
        const char* want;
    } cases[] = {
        {2, {"ID=%s", "T=%s", "V_MCU=%s"}, "2021-03-04 9:05:03 7 21.5 3.30 \n"},
        {3, {"ID=%s"}, "2021-03-04 9:05:03 UT=1614848703 7 \n"},
        {0, {"UT=%s", "V=%s", "ID=#s"}, "1614848703 Miss Miss \n"},
        {6, {"T=%s"}, "2021-03-04 9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n 21.5 \n"},
        {7, {}, "2021-03-04 9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n \n"},
        {-1, {}, "\n"},
        {0, {"ID=%s", "ID=%s"}, "7 7 \n"},
        {1, {"%s"}, "2021-03-04 V_MCU=3.30 \n"}, // every field is tried, the last one wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(sift(c.cpy, c.sels, rec), c.want) << c.cpy;
}

TEST(SiftLine, FieldsSplitAtSpacesOnly)
{
    const struct {
        int cpy;
        const char* line;
        const char* want;
    } cases[] = {
        {5, "a b\n", "a b\n Miss \n"}, // the copied last field carries the newline
        {0, "a b\n", "Miss \n"},
        {1, "\n", "\n Miss \n"}, // a newline-only line has one field: the newline
        {1, "   \n", "\n Miss \n"},
        {0, "\n", "Miss \n"},
        {3, "  a   b  ", "a b Miss \n"}, // runs of spaces are one separator
        {2, "ID=5\tT=3 x", "ID=5\tT=3 x 5 \n"},
        {1, "ID=1 ID=2 ID=", "ID=1 2 \n"},
        {0, "ID=5 ID", "5 \n"},
        {0, "", "Miss \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sift(c.cpy, {"ID=%s"}, c.line), c.want) << c.line;
}

TEST(SiftLine, LongValuesAndManySelectorsKeptWhole)
{
    std::vector<std::string> texts;
    std::vector<const char*> sels;
    std::string line;
    for (int k = 0; k < 100; ++k) {
        texts.push_back("L" + std::to_string(k) + "=%s");
        line +=
            "L" + std::to_string(k) + "=" + std::string(60, static_cast<char>('a' + k % 26)) + " ";
    }
    for (const auto& t : texts)
        sels.push_back(t.c_str());
    const std::string out = sift(0, sels, line);
    std::string want;
    for (int k = 0; k < 100; ++k)
        want += std::string(60, static_cast<char>('a' + k % 26)) + " ";
    EXPECT_EQ(out, want + "\n");
}

TEST(SiftLine, CopiesFieldsAndValuesOfEveryShortLength)
{
    for (std::size_t n = 1; n <= 40; ++n) {
        std::string v;
        for (std::size_t k = 0; k < n; ++k)
            v += static_cast<char>('a' + k % 26);
        EXPECT_EQ(sift(1, {"L=%s"}, v + " L=" + v + "\n"), v + " " + v + " \n") << n;
    }
}

// Runs the stream loop on `input` through a pipe, output to a temporary file.
std::string run_stream(int cpy, std::vector<const char*> sels, const std::string& input)
{
    auto s = make_sifter(cpy, std::move(sels));
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    EXPECT_EQ(colsift::sift_stream(s, fileno(in), fileno(out)),
              colsift::stream_status::end_of_input);
    std::string got;
    std::rewind(out);
    char b[65536];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, out)) > 0;)
        got.append(b, n);
    std::fclose(in);
    std::fclose(out);
    return got;
}

TEST(SiftStream, LinesOfAnyLengthZeroBytesAndNoFinalNewline)
{
    const std::string big(3 * 1024 * 1024, 'x'); // longer than any read block
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"ID=1\nID=2", "1 \n2 \n"},          // last line without newline
        {"ID=1\0ID=2\nID=3\n"s, "1 \n3 \n"}, // a zero byte ends the line's text
        {"a\0b\n\0\nID=4\0\0\n"s, "Miss \nMiss \n4 \n"},
        {"x " + big + " ID=" + big + "\n", big + " \n"},
        {big + "\nID=9", "Miss \n9 \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_stream(0, {"ID=%s"}, c.in), c.want) << c.in.size();
}

TEST(SiftStream, LinesToColumns)
{
    const std::string rec = "2021-03-04  9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n";
    const struct {
        int cpy;
        std::vector<const char*> sels;
        std::string in, want;
    } cases[] = {
        {3, {"UT=%s"}, rec, "2021-03-04 9:05:03 UT=1614848703 1614848703 \n"},
        {2, {"ID=#s", "T=#s", "V_MCU=#s"}, rec, "2021-03-04 9:05:03 Miss Miss Miss \n"},
        {5, {"ID=%s"}, "a b\n", "a b\n Miss \n"}, // last field copied with its newline
        {2, {"ID=%s"}, "a b\n", "a b\n Miss \n"},
        {1, {"ID=%s"}, "a b\n", "a Miss \n"},
        {1, {"ID=%s"}, "\n", "\n Miss \n"},
        {0, {"ID=%s"}, "\n\n", "Miss \nMiss \n"},
        {0, {}, "a\nb\n", "\n\n"},
        {0, {"ID=%s"}, "ID=1 ID=2\nID=5 ID=\nID= ID I\n", "2 \n5 \nMiss \n"},
        {0, {"ID=%s"}, "ID=1\nT=2\n", "1 \nMiss \n"}, // nothing carries over to the next line
        {0, {"ID=%s", "T=%s"}, "ID=5\tT=3\n", "5 Miss \n"},
        {0, {"ID=%s", "V=%s", "T=%s"}, "XID=5 V_MCU=3.30 TT=1\n", "Miss Miss Miss \n"},
        {2, {"ID=%s"}, "a  b   ID=9  \n", "a b 9 \n"},
        {1, {"ID=%s"}, "ID=1 x\nID=2", "ID=1 1 \nID=2 2 \n"}, // last line without newline
        {1, {"ID=%s"}, "a\0ID=1\nb ID=2\n"s, "a Miss \nb 2 \n"},
        {0, {"T=%d", "T=%f", "T=%2c"}, "T=21.5\n", "21 21.5 21 \n"},
        {0, {"ID=%s"}, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_stream(c.cpy, c.sels, c.in), c.want) << c.in;
}

TEST(SiftStream, LongLinesManySelectorsLongValues)
{
    // 50 selectors, values of 100 characters, a line far longer than 8191 characters.
    std::vector<std::string> texts;
    std::string line = "head", want = "head ";
    for (int k = 0; k < 50; ++k) {
        texts.push_back("K" + std::to_string(k) + "=%s");
        const std::string v(static_cast<std::size_t>(100 + k), static_cast<char>('a' + k % 26));
        line += " K" + std::to_string(k) + "=" + v + " " + std::string(300, 'z');
        want += v + " ";
    }
    std::vector<const char*> sels;
    for (const auto& t : texts)
        sels.push_back(t.c_str());
    EXPECT_EQ(run_stream(1, sels, line + "\n" + line + "\n"), want + "\n" + want + "\n");
}

TEST(SiftStream, WriteErrorIsReported)
{
    auto s = make_sifter(0, {"ID=%s"});
    FILE* in = std::tmpfile();
    std::fputs("ID=1\n", in);
    std::fflush(in);
    std::rewind(in);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_EQ(colsift::sift_stream(s, fileno(in), full), colsift::stream_status::write_error);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
    std::fclose(in);
}

} // namespace
