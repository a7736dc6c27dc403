// Timestamp prefixes, the cutting of received bytes into records, the wait for the line and
// the reception on a pseudo-terminal.
#include "record.hpp"

#include "files.hpp"
#include "line.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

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

// Sets TZ for the life of the object; the old value (or none) is put back.
class scoped_tz {
  public:
    explicit scoped_tz(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~scoped_tz()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    scoped_tz(const scoped_tz&) = delete;
    scoped_tz& operator=(const scoped_tz&) = delete;

  private:
    bool had_;
    std::string old_;
};

// Central European time with its summer time, as a rule: no zone files needed. In 2026 summer
// time ends on 25 October at 01:00 UTC, when 03:00 local time becomes 02:00 again.
const char cet[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t fall_back = 1792890000; // 2026-10-25 01:00:00 UTC

} // namespace

TEST(IsoTimestampPrefix, StampOfEachKindOfZone)
{
    const std::time_t t = 1797548661; // 2026-12-17 23:04:21 UTC
    const struct {
        const char* tz;
        std::time_t t;
        long ns;
        bool utime, utc;
        const char* want;
    } cases[] = {
        {"UTC0", t, 123'456'789, false, false, "2026-12-17T23:04:21.123+00:00 "},
        {"UTC0", t, 123'456'789, true, true, "2026-12-17T23:04:21.123Z UT=1797548661 "},
        // A half-hour offset that takes the date to the next day; milliseconds 000.
        {"IST-5:30", t, 0, true, false, "2026-12-18T04:34:21.000+05:30 UT=1797548661 "},
        // -utc in a zone that is not at UTC; 999.999999 ms is cut, not rounded up a second.
        {"IST-5:30", t, 999'999'999, true, true, "2026-12-17T23:04:21.999Z UT=1797548661 "},
        {"NST3:30NDT,M3.2.0,M11.1.0", t, 500'000'000, false, false,
         "2026-12-17T19:34:21.500-03:30 "},
        {"EST5", t, 1'000'000, false, false, "2026-12-17T18:04:21.001-05:00 "},
        // The day summer time ends: 02:30 local time comes twice, an hour apart, and the
        // offset tells the two apart; the offset changes exactly at the switch.
        {cet, fall_back - 1800, 0, true, false, "2026-10-25T02:30:00.000+02:00 UT=1792888200 "},
        {cet, fall_back + 1800, 0, true, false, "2026-10-25T02:30:00.000+01:00 UT=1792891800 "},
        {cet, fall_back - 1, 999'000'000, false, false, "2026-10-25T02:59:59.999+02:00 "},
        {cet, fall_back, 0, false, false, "2026-10-25T02:00:00.000+01:00 "},
        {cet, fall_back, 0, false, true, "2026-10-25T01:00:00.000Z "},
        // Offsets with seconds (local mean time): written in minutes, and the local time
        // follows the written offset, so the stamp still names its instant.
        {"LMT-0:09:21", t, 0, false, false, "2026-12-17T23:13:21.000+00:09 "},
        {"LMT0:44:30", t, 0, false, false, "2026-12-17T22:20:21.000-00:44 "},
    };
    for (const auto& c : cases) {
        const scoped_tz zone{c.tz};
        EXPECT_EQ(iso_timestamp_prefix({c.t, c.ns}, c.utime, c.utc), c.want) << c.tz << " " << c.t;
    }
}

// A run's prefixes and stamps are worked out whole only once per second; whatever comes from
// the cache must be what working them out whole gives, across seconds, across the change of
// offset, for a clock set back, and when the settings change within a second.
TEST(IsoTimestampPrefix, CachedFormsEqualTheWholeWorkingOut)
{
    const scoped_tz zone{cet};
    const timespec readings[] = {
        {fall_back - 1, 5'000'000},   {fall_back - 1, 999'000'000}, {fall_back, 0},
        {fall_back, 1'000'000},       {fall_back, 1'000'000},       {fall_back + 1, 420'000'000},
        {fall_back - 1, 500'000'000}, // the clock was set back
    };
    std::vector<settings> forms(6);
    forms[0].date = forms[0].iso = forms[0].utime = true;
    forms[1].date = forms[1].utime = true; // the form without -iso
    forms[2].date = forms[2].iso = forms[2].utc = true;
    forms[3].date = forms[3].iso = true;
    forms[4].utime = true;
    forms[5].iso = forms[5].utime = true; // no date part, so nothing of -iso
    // One cache for all: the settings change between the last reading of one form and the
    // first of the next, within one second.
    prefix_cache prefixes;
    for (const auto& s : forms) {
        for (const auto& at : readings) {
            const std::string whole = s.date && s.iso
                                          ? iso_timestamp_prefix(at, s.utime, s.utc)
                                          : timestamp_prefix(at.tv_sec, s.date, s.utime, s.utc);
            EXPECT_EQ(prefixes.prefix(at, s), whole) << at.tv_sec << "." << at.tv_nsec;
        }
    }
    stamp_cache stamps;
    for (const bool utc : {false, true}) {
        for (const auto& at : readings) {
            const long offset = utc ? 0 : local_utc_offset(at.tv_sec);
            EXPECT_EQ(stamps.stamp(at, utc), rfc3339_stamp(at.tv_sec, at.tv_nsec, utc, offset))
                << at.tv_sec << "." << at.tv_nsec;
        }
    }
}

// The record line's prefix and whatever else is made of the record (a message to a broker) can
// carry one time: the reading that print_date took is there to be asked for.
TEST(IsoTimestampPrefix, PrintDateGivesItsReading)
{
    settings s;
    s.date = s.iso = s.utime = s.utc = true;
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const std::string prefix = print_date(s);
    clock_gettime(CLOCK_REALTIME, &after);
    const timespec at = print_date_reading();
    EXPECT_EQ(prefix, iso_timestamp_prefix(at, true, true));
    const auto ns = [](const timespec& ts) { return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec; };
    EXPECT_LE(ns(before), ns(at));
    EXPECT_LE(ns(at), ns(after));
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

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A pseudo-terminal: the board's end (master) and the line as the run sees it (the other end,
// raw, with the given VMIN and VTIME).
struct pty_line {
    int board = -1, line = -1;
    pty_line(cc_t vmin, cc_t vtime)
    {
        board = posix_openpt(O_RDWR | O_NOCTTY);
        if (board < 0 || grantpt(board) < 0 || unlockpt(board) < 0)
            return;
        line = ::open(ptsname(board), O_RDWR | O_NOCTTY);
        termios tp{};
        tcgetattr(line, &tp);
        cfmakeraw(&tp);
        tp.c_cc[VMIN] = vmin;
        tp.c_cc[VTIME] = vtime;
        tcsetattr(line, TCSANOW, &tp);
    }
    ~pty_line()
    {
        close_board();
        if (line >= 0)
            ::close(line);
    }
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(board, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The board goes away: the line hangs up, as at an unplug.
    void close_board()
    {
        if (board >= 0)
            ::close(board);
        board = -1;
    }
    std::optional<std::chrono::milliseconds> quiet() const
    {
        termios tp{};
        tcgetattr(line, &tp);
        return quiet_limit(tp);
    }
};

// Clears what the signal handler noted, before and after a test that sets it.
struct clear_notes {
    clear_notes() { clear(); }
    ~clear_notes() { clear(); }
    static void clear()
    {
        stop_requested = 0;
        reopen_requested = 0;
    }
};

} // namespace

// Every way a wait ends, on a real pseudo-terminal. Each case has a deadline of a few seconds
// at most, so a wait that would miss its end shows as `deadline`, not as a test that hangs.
TEST(WaitForLine, EachOutcomeOnAPseudoTerminal)
{
    install_signal_handlers(true);
    enum class before { nothing, data, hang_up, stop_flag, reopen_flag, signal_held, bad_fd };
    const struct {
        const char* what;
        cc_t vmin, vtime;
        before event;
        std::chrono::milliseconds deadline;
        wait_result want;
        std::chrono::milliseconds at_least, below;
    } cases[] = {
        {"data, VMIN 1", 1, 0, before::data, 5s, wait_result::data, 0ms, 1s},
        {"data, VMIN 0 VTIME 20", 0, 20, before::data, 5s, wait_result::data, 0ms, 1s},
        {"quiet line, VMIN 0 VTIME 2", 0, 2, before::nothing, 5s, wait_result::quiet_limit, 200ms,
         2s},
        {"VMIN 1 waits for the deadline", 1, 0, before::nothing, 300ms, wait_result::deadline,
         300ms, 3s},
        {"deadline before VTIME", 0, 20, before::nothing, 300ms, wait_result::deadline, 300ms,
         1900ms},
        {"hang-up, VMIN 1", 1, 0, before::hang_up, 5s, wait_result::hung_up, 0ms, 1s},
        {"hang-up, VMIN 0 VTIME 20", 0, 20, before::hang_up, 5s, wait_result::hung_up, 0ms, 1s},
        {"stop flag", 1, 0, before::stop_flag, 5s, wait_result::stopped, 0ms, 1s},
        {"reopen flag", 1, 0, before::reopen_flag, 5s, wait_result::again, 0ms, 1s},
        // SIGTERM came after the flags were looked at: held back, it ends the wait at its start.
        {"stop signal held before the wait", 1, 0, before::signal_held, 5s, wait_result::stopped,
         0ms, 1s},
        {"descriptor not open", 1, 0, before::bad_fd, 5s, wait_result::error, 0ms, 1s},
    };
    for (const auto& c : cases) {
        const clear_notes clean;
        pty_line pty(c.vmin, c.vtime);
        ASSERT_GE(pty.line, 0);
        held_signals held;
        int fd = pty.line;
        switch (c.event) {
        case before::nothing:
            break;
        case before::data:
            pty.send("x");
            break;
        case before::hang_up:
            pty.close_board();
            break;
        case before::stop_flag:
            stop_requested = SIGTERM;
            break;
        case before::reopen_flag:
            reopen_requested = 1;
            break;
        case before::signal_held:
            raise(SIGTERM);
            EXPECT_EQ(stop_requested, 0) << "the signal should be held back";
            break;
        case before::bad_fd:
            fd = 1000;
            break;
        }
        const auto start = steady::now();
        const wait_result got = wait_for_line(fd, {pty.quiet(), start + c.deadline}, held);
        const auto took = steady::now() - start;
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LT(took, c.below) << c.what;
        if (c.event == before::bad_fd) {
            EXPECT_EQ(errno, EBADF);
        }
    }
}

namespace {

// A reception on a pseudo-terminal while a board thread sends `script` (bytes, or a pause, or
// the hang-up), with its record lines in a file.
struct timed_bytes {
    std::chrono::milliseconds after;
    std::string bytes; // empty: the board goes away
};

struct reception_run {
    reception r;
    std::string out;
    std::chrono::milliseconds took;
};

reception_run receive_on_pty(const settings& s, const std::vector<timed_bytes>& script,
                             cc_t vmin = 1, cc_t vtime = 0)
{
    test_support::temp_dir dir;
    const std::string path = dir.path() + "/out";
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    pty_line pty(vmin, vtime);
    // Timed from before the board's first pause: each lower bound below then holds however late
    // the reception itself starts.
    const auto start = steady::now();
    std::thread board([&] {
        for (const auto& step : script) {
            std::this_thread::sleep_for(step.after);
            if (step.bytes.empty())
                pty.close_board();
            else
                pty.send(step.bytes);
        }
    });
    reception_run run;
    record_writer writer(out, s, true);
    run.r = receive_records(pty.line, writer, s, pty.quiet());
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
    board.join();
    ::close(out);
    run.out = test_support::read_file(path);
    return run;
}

} // namespace

// How receptions end: each record puts the deadline of -t off again, a hang-up ends the run with
// the records before it written, a line with VTIME ends at a quiet gap, and the one record of a
// query ends it.
TEST(ReceiveRecords, EndsAndLinesOnAPseudoTerminal)
{
    settings logger;
    logger.loop = true;
    settings timed = logger;
    timed.timeout = 400ms;
    settings query;
    const struct {
        const char* what;
        settings s;
        std::vector<timed_bytes> script;
        cc_t vmin, vtime;
        reception_end want;
        std::string out;
        std::chrono::milliseconds at_least;
    } cases[] = {
        {"two records put the deadline off",
         timed,
         {{250ms, "a\x1a"}, {250ms, "b\x1a"}},
         1,
         0,
         reception_end::timed_out,
         "ab",
         900ms},
        {"hang-up after a record",
         logger,
         {{50ms, "a\n\x1a"}, {100ms, ""}},
         1,
         0,
         reception_end::hung_up,
         "a\n",
         100ms},
        {"hang-up with VTIME",
         logger,
         {{50ms, "a\x1a"}, {100ms, ""}},
         0,
         50,
         reception_end::hung_up,
         "a",
         100ms},
        {"quiet gap of VTIME", logger, {{50ms, "a\x1a"}}, 0, 3, reception_end::quiet, "a", 300ms},
        {"one record for a query",
         query,
         {{50ms, "a\x1a"
                 "b\x1a"}},
         1,
         0,
         reception_end::record,
         "a",
         0ms},
    };
    for (const auto& c : cases) {
        const reception_run run = receive_on_pty(c.s, c.script, c.vmin, c.vtime);
        EXPECT_EQ(run.r.end, c.want) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_GE(run.took, c.at_least) << c.what;
    }
}

// A record line that does not fit whole (here a file size limit, as a full disk) is cut off
// again: the file holds whole lines only, and the failure ends a foreground reception.
TEST(ReceiveRecords, LineThatDoesNotFitIsCutBack)
{
    test_support::temp_dir dir;
    const std::string path = dir.path() + "/out";
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(out, 0);
    pty_line pty(1, 0);
    settings logger;
    logger.loop = true;
    const std::string record(30, 'r');
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    const auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    small.rlim_cur = 100; // three records of 30 bytes, and 10 of the fourth
    setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 0; i < 4; ++i)
        pty.send(record + "\x1a");
    record_writer writer(out, logger, true);
    const reception r = receive_records(pty.line, writer, logger, pty.quiet());
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, old_xfsz);
    ::close(out);
    EXPECT_EQ(r.end, reception_end::write_error);
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_EQ(r.lines, 3u);
    EXPECT_EQ(test_support::read_file(path), record + record + record);
}
