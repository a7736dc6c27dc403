// Timestamp prefixes and the cutting of received bytes into records.
#include "record.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using namespace portcall;

TEST(TimestampPrefix, DateAndSecondsFromOneTime)
{
    const std::time_t t = 1614848703; // 2021-03-04 09:05:03 UTC
    const struct {
        std::time_t t;
        bool date, utime;
        const char* want;
    } cases[] = {
        {t, true, false, "2021-03-04  9:05:03 "}, // hour padded with a space, not a zero
        {t, false, true, "UT=1614848703 "},
        {t, true, true, "2021-03-04  9:05:03 UT=1614848703 "},
        {t, false, false, ""},
        {1609545599, true, true, "2021-01-01 23:59:59 UT=1609545599 "},
        {0, true, true, "1970-01-01  0:00:00 UT=0 "},
        // After 2038: a 32-bit target with a 64-bit time_t must not cut the seconds.
        {2147483648, true, true, "2038-01-19  3:14:08 UT=2147483648 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timestamp_prefix(c.t, c.date, c.utime, true), c.want) << c.t;
}

TEST(TimestampPrefix, LocalTimeFollowsTheZoneAndLeavesSecondsAlone)
{
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(timestamp_prefix(1614848703, true, true, false),
              "2021-03-04  4:05:03 UT=1614848703 ");
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

// Feeds the chunks in order and collects every text handed out.
struct splitting {
    std::vector<std::string> texts;
    record_splitter::fed last = record_splitter::fed::more;
    std::size_t pending = 0;
};

splitting split(const std::vector<std::string>& chunks, bool one_record)
{
    splitting s;
    auto r = std::make_unique<record_splitter>();
    for (const auto& chunk : chunks) {
        s.last = r->feed(chunk, one_record, [&](std::string_view text) {
            s.texts.emplace_back(text);
            return true;
        });
        if (s.last != record_splitter::fed::more)
            break;
    }
    s.pending = r->pending();
    return s;
}

using strings = std::vector<std::string>;

} // namespace

TEST(RecordSplitter, CutsAtTheTerminatorAndJoinsReads)
{
    using fed = record_splitter::fed;
    const struct {
        strings chunks;
        bool one_record;
        strings want;
        fed last;
    } cases[] = {
        {{"\x1a"}, true, {""}, fed::record_end},
        {{"ID=1 T=2\n\x1a", "rest"}, true, {"ID=1 T=2\n"}, fed::record_end},
        {{"a\x1a"
          "b\x1a"},
         true,
         {"a"},
         fed::record_end}, // bytes after the first are left
        {{"a\x1a"
          "b\x1a"
          "c"},
         false,
         {"a", "b"},
         fed::more},
        {{"\x1a\x1a"}, false, {"", ""}, fed::more},
        {{"\x1a\nB\x1a"}, false, {"", "\nB"}, fed::more},
        {{"spl", "it", "\x1a"}, true, {"split"}, fed::record_end},
        {{std::string("ab\0cd\x1a"
                      "e\x1a",
                      8)},
         false,
         {"ab", "e"},
         fed::more},
        {{"half"}, false, {}, fed::more},
    };
    for (const auto& c : cases) {
        const auto s = split(c.chunks, c.one_record);
        EXPECT_EQ(s.texts, c.want) << c.chunks[0];
        EXPECT_EQ(s.last, c.last) << c.chunks[0];
    }
}

TEST(RecordSplitter, LongRecordComesOutWholeInBoundedPieces)
{
    std::string record;
    for (std::size_t i = 0; i < 2 * record_capacity + 100; ++i)
        record += static_cast<char>('A' + i % 26);
    // In reads of 8192 bytes, as the device delivers them; the terminator ends a query.
    strings chunks;
    const std::string all = record + "\x1a";
    for (std::size_t i = 0; i < all.size(); i += read_size)
        chunks.push_back(all.substr(i, read_size));
    const auto s = split(chunks, true);
    ASSERT_EQ(s.texts.size(), 3u);
    EXPECT_EQ(s.texts[0].size(), record_capacity);
    EXPECT_EQ(s.texts[1].size(), record_capacity);
    EXPECT_EQ(s.texts[0] + s.texts[1] + s.texts[2], record);
    EXPECT_EQ(s.last, record_splitter::fed::record_end); // only the terminator ends it

    // Exactly full: one record, not a full buffer and an empty tail.
    const auto exact = split({std::string(record_capacity, 'x') + "\x1a"}, true);
    EXPECT_EQ(exact.texts, strings{std::string(record_capacity, 'x')});

    // A zero byte cuts the text even when it comes after a full buffer was written.
    const auto cut =
        split({std::string(record_capacity + 3, 'y') + std::string("\0zz\x1a", 4)}, true);
    EXPECT_EQ(cut.texts, (strings{std::string(record_capacity, 'y'), "yyy"}));
}

TEST(RecordSplitter, DeviceThatNeverEndsARecordKeepsMemoryBounded)
{
    record_splitter r;
    std::size_t written = 0;
    const std::string chunk(read_size, 'z');
    for (int i = 0; i < 100; ++i)
        r.feed(chunk, false, [&](std::string_view t) {
            written += t.size();
            return true;
        });
    EXPECT_LE(r.pending(), record_capacity);
    EXPECT_EQ(written + r.pending(), 100 * read_size);
}

TEST(RecordSplitter, RefusedTextStopsTheFeed)
{
    record_splitter r;
    int calls = 0;
    const auto fed = r.feed("a\x1a"
                            "b\x1a",
                            false, [&](std::string_view) { return ++calls > 1; });
    EXPECT_EQ(fed, record_splitter::fed::stopped);
    EXPECT_EQ(calls, 1);
}

TEST(WriteErrorStreak, FirstFailureAndTheEndOfTheStreakOnce)
{
    write_error_streak streak;
    EXPECT_EQ(streak.succeeded(), "");
    EXPECT_EQ(streak.failed(ENOSPC), "Couldn't write record line: No space left on device\n");
    EXPECT_EQ(streak.failed(ENOSPC), "");
    EXPECT_EQ(streak.failed(EIO), "");
    EXPECT_EQ(streak.succeeded(), "Record lines written again, 3 lost\n");
    EXPECT_EQ(streak.succeeded(), "");
    EXPECT_EQ(streak.failed(EPIPE), "Couldn't write record line: Broken pipe\n");
}
