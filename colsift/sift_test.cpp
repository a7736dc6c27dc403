// Unit tests of the selector compiler, the matcher (checked against sscanf as well as against
// the expected value), the per-line work and the stream loop.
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

TEST(MatchField, AgreesWithSscanfOnTrickyCases)
{
    const struct {
        const char *sel, *field, *want; // want: nullptr when nothing is assigned
    } cases[] = {
        {"ID=%s", "ID=28", "28"},
        {"ID=%s", "XID=28", nullptr},
        {"ID=%s", "ID=", nullptr}, // the field ends before the conversion
        {"ID=%s", "ID", nullptr},
        {"ID=%s", "ID=5\tT=3", "5"}, // %s stops at a tab
        {"ID=%s", "ID=\t5\n", "5"},  // and skips white space before the value
        {"ID=%s", "ID=5\n", "5"},    // the newline of a last field is no part of the value
        {"ID=%3s", "ID=12345", "123"},
        {"ID=%0s", "ID=12345", "12345"}, // a zero width is no width
        {"ID= %s", "ID=\t\t7", "7"},
        {"ID %s", "ID7", "7"}, // white space in the selector also matches none
        {" ID=%s", "\nID=1", "1"},
        {"%[a-c]", "abcd", "abc"},
        {"%[^=]=", "key=v", "key"},
        {"%[]a]", "]a]b", "]a]"}, // ']' first is a member
        {"%[^]]", "ab]c", "ab"},
        {"%[a-]", "a-b", "a-"},      // '-' last is a member
        {"%[c-a]", "-ca", "-ca"},    // descending: three members
        {"%[a-c]", " abc", nullptr}, // %[ does not skip white space
        {" %[a-c]", " abc", "abc"},
        {"%2[0-9]", "12345", "12"},
        {"%c", " x", " "},
        {" %c", " x", "x"},
        {"%3c", "ab", "ab"},     // fewer characters than the width still assign
        {"%%%s", "\t%ab", "ab"}, // %% skips white space first
        {"%*d%s", "12ab", "ab"},
        {"%*s %s", "a", nullptr},
        {"T=%d", "T=21.5", "21"},
        {"T=%d", "T=-", nullptr},
        {"T=%2d", "T=-5", "-5"},
        {"T=%1d", "T=-5", nullptr}, // the width ends after the sign
        {"%x", "0xg", "0x"},        // the prefix is consumed even with no digit after it
        {"%i", "0x1F", "0x1F"},
        {"%i", "0789", "07"}, // octal
        {"%o", "0x7", "0"},
        {"%p", "(NIL)", "(NIL)"},
        {"%4p", "(nil)", nullptr},
        {"%f", "-1.5e+3x", "-1.5e+3"},
        {"%f", "1.2.3", "1.2"},
        {"%f", "1e", "1e"},
        {"%f", ".", nullptr},
        {"%f", "0x", nullptr},
        {"%f", "0x.", "0x."},
        {"%a", "-0x1.8p3", "-0x1.8p3"},
        {"%g", "INFINITY", "INFINITY"},
        {"%g", "infx", "inf"},
        {"%g", "infi", nullptr}, // started "infinity" and broke off
        {"%4f", "infinity", nullptr},
        {"%3f", "infinity", "inf"},
        {"%lf", "nan(1)", "nan"},
        {"%Lf%%", "2%", "2"},
        {"\xc3%s", "\xc3\xa9", "\xa9"}, // bytes above 0x7f are literal text
        {"%s%*d", "abc", "abc"},        // what follows the assignment does not matter
        {"ID=#s", "ID=#s", nullptr},    // no conversion: never assigns
    };
    for (const auto& c : cases) {
        const auto sel = compiled(c.sel);
        std::string_view v;
        const bool got = colsift::match_field(sel, c.field, v);
        long double dest[64] = {};
        const int j = std::sscanf(c.field, c.sel, dest);
        EXPECT_EQ(got, c.want != nullptr) << c.sel << " on " << c.field;
        EXPECT_EQ(j >= 1, got) << c.sel << " on " << c.field << ": sscanf gives " << j;
        if (got && c.want) {
            EXPECT_EQ(v, c.want) << c.sel << " on " << c.field;
        }
    }
}

TEST(CompileSelector, RefusesWhatItCannotMatchSafely)
{
    const char* refused[] = {
        "%d%s", "ID=%s T=%s", "%n",  "ID=%s%n", "%*n",  "%1$s", "%ms",   "%m[a]",
        "%ls",  "%l[a]",      "%lc", "%Ls",     "%S",   "%C",   "%[abc", "%[]",
        "%[^",  "ID=%",       "%l",  "%y",      "%s%y", "%I5d", "%5*s",  "%b",
    };
    for (const char* t : refused) {
        colsift::selector s;
        std::string why;
        EXPECT_FALSE(colsift::compile_selector(t, s, why)) << t;
        EXPECT_FALSE(why.empty()) << t;
    }
    const char* accepted[] = {"ID=%s", "%*d %[a-z]", "%%%hs", "ID=#s",        "", "%'d", "%5%%s",
                              "%hhc",  "%zd",        "-h",    "%99999999999s"};
    for (const char* t : accepted) {
        colsift::selector s;
        std::string why;
        EXPECT_TRUE(colsift::compile_selector(t, s, why)) << t << ": " << why;
    }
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
