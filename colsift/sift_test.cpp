// Unit tests of colsift's work on lines and of the stream loop. Every case runs on each scan path
// this processor has and with input handed over in pieces of several sizes: all must give the
// same bytes.
#include "libc_sift.hpp"
#include "sift.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

std::vector<colsift::selector> compiled(const std::vector<std::string>& texts)
{
    std::vector<colsift::selector> sels(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        std::string why;
        EXPECT_TRUE(colsift::compile_selector(texts[k], sels[k], why)) << texts[k] << ": " << why;
    }
    return sels;
}

// Hands `input` to sift_stream `piece` bytes per read at most, then ends as `last_read` says.
colsift::stream_status sift_into(colsift::sifter& s, std::string_view input, std::size_t piece,
                                 colsift::out_buffer& out, std::size_t block, ssize_t last_read = 0)
{
    std::size_t at = 0;
    return colsift::sift_stream(
        s,
        [&](char* b, std::size_t n) -> ssize_t {
            const std::size_t k = std::min({n, piece, input.size() - at});
            if (k == 0) {
                errno = EIO;
                return last_read;
            }
            std::memcpy(b, input.data() + at, k);
            at += k;
            return static_cast<ssize_t>(k);
        },
        out, block);
}

// The output for `input` on every scan path, with reads of the given sizes; a block of 64 KiB
// splits longer reads into several scanned pieces. Every way must give the same bytes.
std::string sift(long long cpy, const std::vector<std::string>& sels, std::string_view input,
                 std::vector<std::size_t> pieces = {SIZE_MAX, 1, 7, 100})
{
    std::string first;
    for (const colsift::scan_path path : colsift::usable_paths())
        for (const std::size_t piece : pieces) {
            colsift::sifter s(cpy, compiled(sels), path);
            colsift::out_buffer out;
            EXPECT_EQ(sift_into(s, input, piece, out, 64 * 1024),
                      colsift::stream_status::end_of_input);
            if (path == colsift::scan_path::portable && piece == pieces.front())
                first = out.view();
            else
                EXPECT_EQ(out.view(), first)
                    << colsift::path_name(path) << ", reads of " << piece << " bytes";
        }
    return first;
}

const std::string rec = "2021-03-04  9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n";

TEST(Sift, ColumnsOfARecordLine)
{
    const struct {
        int cpy;
        std::vector<std::string> sels;
        const char* want;
    } cases[] = {
        {2, {"ID=%s", "T=%s", "V_MCU=%s"}, "2021-03-04 9:05:03 7 21.5 3.30 \n"},
        {3, {"ID=%s"}, "2021-03-04 9:05:03 UT=1614848703 7 \n"},
        {3, {"UT=%s"}, "2021-03-04 9:05:03 UT=1614848703 1614848703 \n"},
        {0, {"UT=%s", "V=%s", "ID=#s"}, "1614848703 Miss Miss \n"},
        {2, {"ID=#s", "T=#s", "V_MCU=#s"}, "2021-03-04 9:05:03 Miss Miss Miss \n"},
        {2, {"-h"}, "2021-03-04 9:05:03 Miss \n"},
        {6, {"T=%s"}, "2021-03-04 9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n 21.5 \n"},
        {7, {}, "2021-03-04 9:05:03 UT=1614848703 ID=7 T=21.5 V_MCU=3.30\n \n"},
        {-1, {}, "\n"},
        {0, {"ID=%s", "ID=%s"}, "7 7 \n"},
        {1, {"%s"}, "2021-03-04 V_MCU=3.30 \n"}, // every field is tried, the last one wins
        {0, {"T=%d", "T=%f", "T=%2c", "T=%s"}, "21 21.5 21 21.5 \n"},
        {0, {"I%s", "ID=%s", "IDX=%s"}, "D=7 7 Miss \n"}, // selectors sharing a first byte
        {0, {"U%[^=]", " %c", "%*[^=]=%[0-9]"}, "T V 3 \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sift(c.cpy, c.sels, rec), c.want) << c.cpy << " " << c.sels.size();
}

TEST(Sift, FieldsLinesAndZeroBytes)
{
    const struct {
        int cpy;
        std::string in, want;
    } cases[] = {
        {5, "a b\n", "a b\n Miss \n"}, // the copied last field carries the newline
        {2, "a b\n", "a b\n Miss \n"},
        {1, "a b\n", "a Miss \n"},
        {0, "a b\n", "Miss \n"},
        {1, "\n", "\n Miss \n"}, // a newline-only line has one field: the newline
        {1, "   \n", "\n Miss \n"},
        {2, "a \n", "a \n Miss \n"},
        {0, "\n\n", "Miss \nMiss \n"},
        {3, "  a   b  ", "a b Miss \n"}, // runs of spaces are one separator
        {2, "a  b   ID=9  \n", "a b 9 \n"},
        {2, "ID=5\tT=3 x", "ID=5\tT=3 x 5 \n"}, // a tab is no separator
        {0, "ID=\t5\n", "5 \n"},                // but %s skips it
        {1, "ID=1 ID=2 ID=", "ID=1 2 \n"},
        {0, "ID=1 ID=2\nID=5 ID=\nID= ID I\n", "2 \n5 \nMiss \n"},
        {0, "ID=1\nT=2\n", "1 \nMiss \n"}, // nothing carries over to the next line
        {0, "XID=5 V_MCU=3.30 TT=1 ID\n", "Miss \n"},
        {-3, "ID=4 x\n", "4 \n"},
        {1, "ID=1 x\nID=2", "ID=1 1 \nID=2 2 \n"}, // the last line has no newline
        {0, "", ""},
        {1, "a\0ID=1\nb ID=2\n"s, "a Miss \nb 2 \n"}, // a zero byte ends the line's text
        {0, "ID=1\0ID=2\nID=3\n"s, "1 \n3 \n"},
        {0, "a\0b\n\0\nID=4\0\0\n"s, "Miss \nMiss \n4 \n"},
        {2, "ID=4\0"s, "ID=4 4 \n"},
        {0, "\0"s, "Miss \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sift(c.cpy, {"ID=%s"}, c.in), c.want) << c.in;
    EXPECT_EQ(sift(0, {}, "a\nb\n"), "\n\n");
    EXPECT_EQ(sift(0, {"ID=%s", "T=%s"}, "ID=5\tT=3\n"), "5 Miss \n");
    EXPECT_EQ(sift(0, {"ID=%s", "V=%s", "T=%s"}, "XID=5 V_MCU=3.30 TT=1\n"), "Miss Miss Miss \n");
    EXPECT_EQ(sift(0, {"%c", " %c"}, "a \nb\n"), "\n a \nb b \n"); // "\n" is a field
}

TEST(Sift, LongLinesValuesAndManySelectors)
{
    // Fields and values of every short length, and across the 64-byte words of a scan.
    for (std::size_t n = 1; n <= 70; ++n) {
        std::string v;
        for (std::size_t k = 0; k < n; ++k)
            v += static_cast<char>('a' + k % 26);
        EXPECT_EQ(sift(1, {"L=%s"}, v + " L=" + v + "\n", {SIZE_MAX, 7}), v + " " + v + " \n");
    }
    // 100 selectors, values of 60 characters, labels longer than eight bytes.
    std::vector<std::string> sels;
    std::string line, want;
    for (int k = 0; k < 100; ++k) {
        sels.push_back("LABEL_" + std::to_string(k) + "=%s");
        const std::string v(60, static_cast<char>('a' + k % 26));
        line += "LABEL_" + std::to_string(k) + "=" + v + " ";
        want += v + " ";
    }
    EXPECT_EQ(sift(0, sels, line, {SIZE_MAX, 1000}), want + "\n");
    // Lines far longer than a read and than the buffer at first, a value of 3 MB among them.
    const std::string big(3 * 1024 * 1024, 'x');
    EXPECT_EQ(sift(1, {"ID=%s"}, "x " + big + " ID=" + big + "\nID=9", {SIZE_MAX, 100000}),
              "x " + big + " \nID=9 9 \n");
    EXPECT_EQ(sift(2, {"ID=%s"}, "a" + big + " b\n", {SIZE_MAX, 100000}),
              "a" + big + " b\n Miss \n");
}

// Text made to hit the edges: long and empty lines, runs of spaces, tabs, carriage returns and
// zero bytes, fields across 64-byte words and scanned pieces, labels that nearly match.
std::string generated_text(unsigned seed, std::size_t size)
{
    const std::vector<std::string> parts = {
        "ID=", "ID=7", "T=21.5", "V_MCU=3.30", "IDX=1", "TT=",   "T",  "I",
        "X",   " ",    " ",      " ",          "  ",    "\n",    "\n", "\t",
        "\r",  "\0"s,  "5",      "abc",        "T=\t2", "ID=\n", "é",  "LONGLABEL_1=x"};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        const auto r = rng() % 1000;
        if (r < 3)
            text += "ID=" + std::string(rng() % 40000, 'v');
        else if (r < 10)
            text += std::string(rng() % 300, ' ');
        else
            text += parts[rng() % parts.size()];
    }
    return text;
}

TEST(Sift, EveryPathAgreesWithTheCLibrary)
{
    const std::vector<std::string> sels = {"ID=%s", "T=%s",           "V_MCU=%s", " %c", "%[A-Z]",
                                           "T=%d",  "LONGLABEL_1=%s", "I%s",      "%s",  "ID=%3s"};
    for (const unsigned seed : {1u, 2u, 3u})
        for (const int cpy : {0, 2, 5}) {
            const std::string text = generated_text(seed, 150 * 1000);
            const char* problem = nullptr;
            const std::string want = libc_sift::sift(cpy, compiled(sels), text, problem);
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_EQ(sift(cpy, sels, text, {SIZE_MAX, 1, 5000}), want)
                << "seed " << seed << ", copy " << cpy;
        }
}

TEST(Sift, FieldsThatNearlyMatchInPlainText)
{
    // Many fields share a label's first byte or two, on lines without control characters: the
    // AVX2 path then moves between its scans of one and two bytes from piece to piece.
    const std::vector<std::string> parts = {"ID=7", "IDX=3",  "I",      "ID",        "T=21.5",
                                            "TT=9", "T",      "TMCU=3", "V_MCU=3.3", "V_BAT=4.1",
                                            "V_",   "VBUS=5", "ID=",    "x",         "é"};
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < 200 * 1000) {
        text += parts[rng() % parts.size()];
        text += rng() % 12 == 0 ? "\n" : rng() % 9 == 0 ? "  " : " ";
    }
    const std::vector<std::string> sels = {"ID=%s", "T=%s", "V_MCU=%s"};
    const char* problem = nullptr;
    const std::string want = libc_sift::sift(1, compiled(sels), text, problem);
    EXPECT_EQ(problem, nullptr) << problem;
    EXPECT_EQ(sift(1, sels, text, {SIZE_MAX, 5000}), want);
}

// The peak memory of this process, after resetting it to what it holds now.
long peak_kib(bool reset)
{
    if (reset) {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        long kib = 0;
        if (key == "VmHWM:" && status >> kib)
            return kib;
    }
    return -1;
}

TEST(SiftStream, MemoryHoldsTheLongestLineOnce)
{
    // One line of 48 MiB, made while it is read: the test holds none of it.
    constexpr std::size_t line = 48u << 20;
    const std::string pattern = "ID=7 T=21.5 V_MCU=3.30 ";
    colsift::sifter s(1000000, compiled({"ID=%s", "T=%s"}));
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    colsift::out_buffer out(null);
    const long before = peak_kib(true);
    ASSERT_GT(before, 0);
    std::size_t made = 0;
    const auto status = colsift::sift_stream(
        s,
        [&](char* b, std::size_t n) -> ssize_t {
            std::size_t k = 0;
            for (; k < n && made < line; ++k, ++made)
                b[k] = made + 1 == line ? '\n' : pattern[made % pattern.size()];
            return static_cast<ssize_t>(k);
        },
        out);
    close(null);
    EXPECT_EQ(status, colsift::stream_status::end_of_input);
    const long grown_mib = (peak_kib(false) - before) >> 10;
    EXPECT_LT(grown_mib, (line >> 20) + 8) << "MiB held for a line of 48 MiB";
}

TEST(SiftStream, LinesOfEachReadGoOutBeforeTheNextReadWhenAsked)
{
    // What a live source's reader sees while colsift waits for its next read: with each_read
    // (standard output a terminal), the whole lines read so far (the first fields of the
    // unfinished line may be there too); otherwise nothing until the end.
    const std::vector<std::string> reads = {"a ID=1\nb I", "D=2\n"};
    const std::vector<std::string> whole_lines = {"a 1 \n", "a 1 \nb 2 \n"};
    for (const bool each_read : {true, false}) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        std::string got;
        const auto drain = [&] {
            char o[256];
            for (ssize_t n; (n = read(p[0], o, sizeof o)) > 0;)
                got.append(o, static_cast<std::size_t>(n));
        };
        colsift::sifter s(1, compiled({"ID=%s"}));
        colsift::out_buffer out(p[1]);
        std::size_t k = 0;
        const auto status = colsift::sift_stream(
            s,
            [&](char* b, std::size_t) -> ssize_t {
                drain();
                if (k > 0 && each_read) {
                    EXPECT_EQ(got.substr(0, whole_lines[k - 1].size()), whole_lines[k - 1])
                        << "before read " << k + 1;
                } else if (k > 0) {
                    EXPECT_EQ(got, "") << "before read " << k + 1;
                }
                if (k == reads.size())
                    return 0;
                std::memcpy(b, reads[k].data(), reads[k].size());
                return static_cast<ssize_t>(reads[k++].size());
            },
            out, colsift::read_block, each_read);
        EXPECT_EQ(status, colsift::stream_status::end_of_input);
        drain();
        EXPECT_EQ(got, whole_lines.back()) << "each_read " << each_read;
        close(p[0]);
        close(p[1]);
    }
}

TEST(SiftStream, ReadAndWriteErrors)
{
    // A failed read: the lines read so far, the unfinished one included, are still written.
    colsift::sifter s(1, compiled({"ID=%s"}));
    colsift::out_buffer out;
    errno = 0;
    EXPECT_EQ(sift_into(s, "a ID=1\nb ID=2", SIZE_MAX, out, 4096, -1),
              colsift::stream_status::read_error);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(out.view(), "a 1 \nb 2 \n");

    // A failed write stops at once, whether the buffer fills or only the last flush fails.
    for (const std::size_t lines : {std::size_t{1}, std::size_t{100000}}) {
        std::string in;
        for (std::size_t k = 0; k < lines; ++k)
            in += "ID=12345 T=1\n";
        colsift::sifter t(0, compiled({"ID=%s"}));
        const int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        colsift::out_buffer to_full(full);
        errno = 0;
        EXPECT_EQ(sift_into(t, in, SIZE_MAX, to_full, 256 * 1024),
                  colsift::stream_status::write_error);
        EXPECT_EQ(errno, ENOSPC);
        close(full);
    }
}

} // namespace
