// The timestamp prefix seen from outside: a line that the test itself drives sends records at
// times the test knows, and each record line's stamp must name an instant between the record's
// sending and the line's arrival, in the zone asked for, agreeing with its UT= seconds.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;
using Timestamps = in_sandbox;

namespace {

using namespace std::chrono;

// Milliseconds since the epoch on the clock the programs stamp with.
long long realtime_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The master end of a pseudo-terminal, driven by the test: the program under test opens its
// device end as /dev/ttyUSB0.
class test_line {
  public:
    test_line()
    {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) < 0 || unlockpt(fd_) < 0)
            throw std::runtime_error("no pseudo-terminal");
        path_ = ptsname(fd_);
    }
    ~test_line() { close_line(); }
    test_line(const test_line&) = delete;
    test_line& operator=(const test_line&) = delete;

    const std::string& path() const { return path_; }

    // Waits until the program has set the line up (it drops carriage returns then; the input
    // flush before that would drop what came earlier), and in query mode until `word` came.
    bool wait_until_set(const std::string& word)
    {
        if (!wait_until(
                [&] {
                    termios t{};
                    return tcgetattr(fd_, &t) == 0 && (t.c_iflag & IGNCR);
                },
                seconds(10)))
            return false;
        std::string got;
        const auto until = steady_clock::now() + seconds(10);
        while (got.size() < word.size() && steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            char buf[64];
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got == word;
    }

    void send(const std::string& bytes)
    {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Closing the master end hangs the line up: the program's reception ends.
    void close_line()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::string path_;
};

// One record line as the test saw it: the bounds of the clock reading its stamp can come from.
struct arrival {
    long long sent_ms, seen_ms;
    std::string line;
};

// Runs the program on a test line, sends three records 150 ms apart, each once the line of the
// one before has come out, and then hangs the line up.
std::vector<arrival> records_through(run_options o, const std::string& word, result& end)
{
    sandbox sb;
    test_line line;
    sb.link_dev("ttyUSB0", line.path());
    process p = sb.start(o);
    std::vector<arrival> seen;
    if (!line.wait_until_set(word)) {
        line.close_line();
        end = p.wait();
        ADD_FAILURE() << "the program did not set the line up; status " << end.status << ", "
                      << end.out << end.err;
        return seen;
    }
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(milliseconds(150));
        arrival a{realtime_ms(), 0, ""};
        line.send("ID=" + std::to_string(i) + " T=21.5 V_MCU=3.30\r\n\x1a");
        a.line = p.read_line(seconds(10));
        a.seen_ms = realtime_ms();
        seen.push_back(a);
    }
    line.close_line();
    end = p.wait();
    return seen;
}

// Seconds east of UTC of an offset as RFC 3339 writes it: "Z", "+05:30", "-03:00".
long offset_seconds(const std::string& z)
{
    if (z == "Z")
        return 0;
    const long s = std::stol(z.substr(1, 2)) * 3600 + std::stol(z.substr(4, 2)) * 60;
    return z[0] == '-' ? -s : s;
}

// Seconds since the epoch of a calendar date and time at UTC.
long long epoch_of(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

enum class form { iso, plain };

// A run of the table: which zone, which options, and what its prefix must hold.
struct stamp_case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> env;
    const char* localtime; // the zone file /etc/localtime links to in the sandbox, or null
    form date;
    std::string offset; // of the date part: "Z" or as RFC 3339 writes it
    bool ut;
};

// The program with the case's options and zone, on the sandbox's /dev/ttyUSB0.
run_options run_of(const stamp_case& c, std::vector<std::string> argv)
{
    if (c.localtime)
        argv = in_shell(std::string("ln -sf /usr/share/zoneinfo/") + c.localtime +
                            " /etc/localtime && exec \"$@\"",
                        argv);
    run_options o = with_argv(argv);
    o.env = c.env;
    o.timeout = seconds(30);
    return o;
}

// Each record line of the run: the date part in the form asked for, naming an instant between
// the sending of the record and the arrival of its line (to the millisecond with -iso, else to
// the second) at the case's offset; UT= of the same second; then the record text.
void check_lines(const stamp_case& c, const std::vector<arrival>& seen)
{
    const std::regex iso_part{
        R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})(Z|[+-]\d\d:\d\d) )"};
    const std::regex plain_part{R"(^(\d{4})-(\d\d)-(\d\d) ([ \d]\d):(\d\d):(\d\d) )"};
    const std::regex ut_part{R"(^UT=(\d+) )"};
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const arrival& a = seen[i];
        std::smatch m;
        const bool iso = c.date == form::iso;
        ASSERT_TRUE(std::regex_search(a.line, m, iso ? iso_part : plain_part)) << a.line;
        const long long local = epoch_of(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                                         std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]));
        long long shown_ms = (local - offset_seconds(c.offset)) * 1000;
        if (iso) {
            EXPECT_EQ(m[8].str(), c.offset) << a.line;
            shown_ms += std::stoi(m[7]);
        }
        EXPECT_GE(shown_ms, iso ? a.sent_ms : a.sent_ms / 1000 * 1000) << a.line;
        EXPECT_LE(shown_ms, a.seen_ms) << a.line;
        std::string rest = m.suffix();
        if (c.ut) {
            ASSERT_TRUE(std::regex_search(rest, m, ut_part)) << a.line;
            EXPECT_EQ(std::stoll(m[1]), shown_ms / 1000) << a.line;
            rest = m.suffix();
        }
        EXPECT_EQ(rest, "ID=" + std::to_string(i) + " T=21.5 V_MCU=3.30") << a.line;
    }
}

} // namespace

// Zones of each kind (TZ unset with /etc/localtime, a POSIX rule, a zone file, UTC), with
// half-hour and negative offsets and -utc; -date beside -iso gives one date part; without -iso
// the prefix keeps its form.
TEST_F(Timestamps, QueryStampNamesTheArrivalInTheZoneAskedFor)
{
    const stamp_case cases[] = {
        {"TZ unset", {"-iso"}, {}, "Asia/Kolkata", form::iso, "+05:30", false},
        {"POSIX rule", {"-iso", "-utime"}, {"TZ=NST3:30"}, nullptr, form::iso, "-03:30", true},
        {"-date too", {"-date", "-iso"}, {"TZ=UTC"}, nullptr, form::iso, "+00:00", false},
        {"-utc", {"-iso", "-utc", "-utime"}, {"TZ=Asia/Kolkata"}, nullptr, form::iso, "Z", true},
        {"no -iso", {"-date", "-utime"}, {"TZ=Asia/Kolkata"}, nullptr, form::plain, "+05:30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {PORTCALL_BIN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-loop", "/dev/ttyUSB0", "q1"});
        result end;
        check_lines(c, records_through(run_of(c, argv), "q1\r", end));
        EXPECT_EQ(end.status, 0) << end.err;
    }
}

// meterd writes UT= by default, beside the stamp of -iso. Started as the child of process 1 it
// stays in the foreground, so its end can be seen.
TEST_F(Timestamps, LoggerStampAgreesWithUtAndTheArrival)
{
    if (!pid_namespace_or_skip())
        return;
    const stamp_case cases[] = {
        {"TZ unset", {"-iso"}, {}, "Asia/Kathmandu", form::iso, "+05:45", true},
        {"zone file", {"-iso"}, {"TZ=America/Sao_Paulo"}, nullptr, form::iso, "-03:00", true},
        {"-utc", {"-iso", "-utc"}, {"TZ=IST-5:30"}, nullptr, form::iso, "Z", true},
        {"no -iso", {}, {"TZ=IST-5:30"}, nullptr, form::plain, "+05:30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The shell is process 1 and meterd its child (the command after it keeps the shell).
        std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?", METERD_BIN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("/dev/ttyUSB0");
        result end;
        check_lines(c, records_through(run_of(c, in_pid_namespace(argv)), "", end));
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_EQ(end.err, "Line /dev/ttyUSB0 hung up\n");
    }
}
