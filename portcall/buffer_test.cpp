// The board's buffer on disk: order, acknowledgements in any order, segments that roll over
// and go, the bound, and every kind of damage a power cut leaves.
#include "buffer.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace portcall;
namespace fs = std::filesystem;

namespace {

std::string record(int i)
{
    return "2024-01-02 10:00:00 UT=1704189600 ID=" + std::to_string(i) + " T=21.5\n";
}

// Takes everything not taken yet and acknowledges it; the payloads in order.
std::vector<std::string> drain(record_buffer& b)
{
    std::vector<std::string> got;
    while (auto r = b.take()) {
        got.push_back(r->payload);
        b.acknowledge(r->ticket);
    }
    return got;
}

std::vector<std::string> records(int from, int to)
{
    std::vector<std::string> v;
    for (int i = from; i < to; ++i)
        v.push_back(record(i));
    return v;
}

std::vector<fs::path> segment_files(const std::string& dir)
{
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("segment-"))
            v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

constexpr buffer_limits small{100'000, 1'000}; // about 15 records a segment

} // namespace

TEST(RecordBuffer, RecordsComeOutInOrderAcrossSegmentsAndRuns)
{
    test_support::temp_dir d;
    const std::string dir = d.path() + "/board";
    {
        auto b = record_buffer::open(dir, small);
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->repairs().empty());
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(b->append(record(i)));
        EXPECT_GT(b->segments().size(), 5u);
        EXPECT_EQ(b->waiting(), 100u);
        // Forty sent and acknowledged, ten more out when the run ends.
        for (int i = 0; i < 40; ++i) {
            auto r = b->take();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->payload, record(i));
            b->acknowledge(r->ticket);
        }
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(b->take());
        EXPECT_EQ(b->in_flight(), 10u);
        EXPECT_TRUE(b->save_position(std::chrono::milliseconds(0)));
        EXPECT_EQ(b->waiting(), 60u);
    }
    // The next run sends the ten out and the rest, then what it appends itself.
    auto b = record_buffer::open(dir, small);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->repairs().empty());
    EXPECT_EQ(b->waiting(), 60u);
    for (int i = 100; i < 110; ++i)
        ASSERT_TRUE(b->append(record(i)));
    EXPECT_EQ(drain(*b), records(40, 110));
    EXPECT_EQ(b->waiting(), 0u);
    // Whole acknowledged segments go when the position is saved; the newest stays for appends.
    EXPECT_TRUE(b->save_position(std::chrono::milliseconds(0)));
    EXPECT_EQ(b->segments().size(), 1u);
    EXPECT_EQ(segment_files(dir).size(), 1u);
}

TEST(RecordBuffer, AcknowledgementsInAnyOrderMoveThePositionOverThePrefixOnly)
{
    test_support::temp_dir d;
    auto b = record_buffer::open(d.path() + "/board", small);
    ASSERT_TRUE(b);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(b->append(record(i)));
    std::vector<taken_record> t;
    for (int i = 0; i < 4; ++i)
        t.push_back(*b->take());
    const buffer_position start = b->acknowledged();
    b->acknowledge(t[1].ticket);
    b->acknowledge(t[3].ticket);
    EXPECT_EQ(b->acknowledged(), start);
    EXPECT_EQ(b->waiting(), 5u);
    b->acknowledge(t[0].ticket);
    EXPECT_EQ(b->waiting(), 3u); // 0 and 1; 3 waits for 2
    EXPECT_EQ(b->in_flight(), 2u);
    // A lost connection: 2 and 3 go again (3 a second time: a duplicate, never a loss).
    b->rewind();
    EXPECT_EQ(b->in_flight(), 0u);
    EXPECT_EQ(drain(*b), records(2, 5));
    EXPECT_EQ(b->waiting(), 0u);
}

// Beyond the bound the oldest segments go and are counted; the newest records stay, in order.
TEST(RecordBuffer, BeyondTheBoundTheOldestGoAndAreCounted)
{
    test_support::temp_dir d;
    const buffer_limits limits{5'000, 1'000};
    auto b = record_buffer::open(d.path() + "/board", limits);
    ASSERT_TRUE(b);
    // Some sent first: those are not counted as lost when their segment goes.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(b->append(record(i)));
    for (int i = 0; i < 3; ++i)
        b->acknowledge(b->take()->ticket);
    for (int i = 10; i < 1000; ++i)
        ASSERT_TRUE(b->append(record(i)));
    std::uint64_t bytes = 0;
    for (const auto& f : segment_files(b->dir()))
        bytes += fs::file_size(f);
    EXPECT_LE(bytes, limits.bound);
    const std::uint64_t dropped = b->dropped();
    EXPECT_FALSE(b->last_drop_for_space());
    const std::vector<std::string> kept = drain(*b);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(3 + dropped + kept.size(), 1000u);
    EXPECT_EQ(kept, records(static_cast<int>(1000 - kept.size()), 1000));
}

// What a power cut (or a full disk) leaves behind: the next opening says what it mended, once
// each, and every whole record comes out in order; a lost position sends records again.
TEST(RecordBuffer, DamageIsMendedAndReportedNeverAWholeRecordLost)
{
    const struct {
        const char* what;
        std::function<void(const std::string& dir)> damage;
        int first; // the first record that comes out again
        const char* said;
    } cases[] = {
        {"newest segment cut inside its last record, then zero bytes",
         [](const std::string& dir) {
             const fs::path last = segment_files(dir).back();
             fs::resize_file(last, fs::file_size(last) - 10);
             fs::resize_file(last, fs::file_size(last) + 4096);
         },
         30, "torn tail"},
        {"zeros after the newest record",
         [](const std::string& dir) {
             const fs::path last = segment_files(dir).back();
             fs::resize_file(last, fs::file_size(last) + 4096);
         },
         30, "zero-filled tail"},
        {"newest segment cut inside a frame's header",
         [](const std::string& dir) {
             const fs::path last = segment_files(dir).back();
             const std::string bytes = test_support::read_file(last.string());
             // The last frame starts after the previous record's end: cut 3 bytes into it.
             std::size_t at = bytes.rfind("2024-01-02");
             fs::resize_file(last, at - 8 + 3);
         },
         30, "torn tail"},
        {"a zero-length segment made just before the cut",
         [](const std::string& dir) {
             test_support::write_file(dir + "/segment-00000000000000ff", "");
         },
         30, "empty, removed"},
        {"position file cut short",
         [](const std::string& dir) { fs::resize_file(dir + "/position", 3); }, -1,
         "position file damaged"},
        {"position file of zeros",
         [](const std::string& dir) {
             test_support::write_file(dir + "/position", std::string(32, '\0'));
         },
         -1, "position file damaged"},
        {"position inside a record",
         [](const std::string& dir) {
             const std::string p = test_support::read_file(dir + "/position");
             // Same segment and index, offset one further, a checksum that matches.
             unsigned long long seg = 0, off = 0, idx = 0;
             std::sscanf(p.c_str(), "%llu %llu %llu", &seg, &off, &idx);
             const std::string body =
                 std::to_string(seg) + " " + std::to_string(off + 1) + " " + std::to_string(idx);
             char crc[16];
             std::snprintf(crc, sizeof crc, "%08x", crc32(body));
             test_support::write_file(dir + "/position", body + " " + crc + "\n");
         },
         -1, "no record's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::temp_dir d;
        const std::string dir = d.path() + "/board";
        {
            auto b = record_buffer::open(dir, small);
            ASSERT_TRUE(b);
            for (int i = 0; i < 61; ++i)
                ASSERT_TRUE(b->append(record(i)));
            for (int i = 0; i < 30; ++i)
                b->acknowledge(b->take()->ticket);
            ASSERT_TRUE(b->save_position(std::chrono::milliseconds(0)));
        }
        c.damage(dir);
        auto b = record_buffer::open(dir, small);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->repairs().size(), 1u);
        EXPECT_NE(b->repairs()[0].find(c.said), std::string::npos) << b->repairs()[0];
        const std::vector<std::string> got = drain(*b);
        ASSERT_FALSE(got.empty());
        // From the first record sent again (the start of a segment, when the position inside
        // one was lost) to the last whole one; the newest records go on after them.
        const int first = c.first >= 0 ? c.first : std::stoi(got[0].substr(37));
        EXPECT_LE(first, 30);
        const int last_whole = std::string(c.what).starts_with("newest segment cut") ? 60 : 61;
        EXPECT_EQ(got, records(first, last_whole));
        ASSERT_TRUE(b->append(record(100)));
        EXPECT_EQ(drain(*b), records(100, 101));
        // Mended once: the next opening finds nothing more to say.
        ASSERT_TRUE(b->save_position(std::chrono::milliseconds(0)));
        b.reset();
        b = record_buffer::open(dir, small);
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->repairs().empty()) << b->repairs()[0];
    }
}

TEST(RecordBuffer, ADirectoryThatCannotBeUsedIsRefusedWithItsReason)
{
    test_support::temp_dir d;
    test_support::write_file(d.path() + "/file", "");
    errno = 0;
    EXPECT_FALSE(record_buffer::open(d.path() + "/file"));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(record_buffer::open(d.path() + "/missing/board"));
    EXPECT_EQ(errno, ENOENT);
}

// A board's buffer is one run's: a second opening of it (another meterd on the same board,
// while the first waits for its line and holds no lock file) is refused until the first lets go.
TEST(RecordBuffer, HeldByOneRunAtATime)
{
    test_support::temp_dir d;
    const std::string dir = d.path() + "/board";
    auto first = record_buffer::open(dir);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->append("one"));
    errno = 0;
    EXPECT_FALSE(record_buffer::open(dir));
    EXPECT_EQ(errno, EBUSY);
    first->close_files(); // as before the detach: the hold stays
    EXPECT_FALSE(record_buffer::open(dir));
    first.reset();
    auto second = record_buffer::open(dir);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->waiting(), 1u);
}

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32(std::string(4, '\0')), 0x2144DF1Cu); // zeros never check as a frame
}
