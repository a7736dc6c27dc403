// How runs end, seen from outside: a reader that goes away, signals, log rotation, -t and the
// statuses of a run without a record, one line for one run, syslog of a detached run, and the
// conventions (--help, --version, the fast speeds).
#include "sandbox.hpp"

#include "facility.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;
using RunEnd = in_sandbox;
using Rotation = in_sandbox;
using NoRecord = in_sandbox;
using OneLineOneRun = in_sandbox;
using Syslog = in_sandbox;
using Conventions = in_sandbox;
using test_support::entries;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::regex logged_line{"[0-9]{4}-[0-9]{2}-[0-9]{2} [ 0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "UT=[0-9]+ ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+"};

std::vector<std::string> meterd_in_foreground(const std::string& options)
{
    // As the child of process 1 of a new PID namespace meterd does not fork (a service).
    return in_pid_namespace(
        {"/bin/sh", "-c", "\"$0\" " + options + " /dev/ttyUSB0; echo \"status $?\"", METERD_BIN});
}

// The position of a board record in the board's cycle of 21 (T and V_MCU repeat every 7 and 3
// records), or -1 for a line that is no board record.
int cycle_position(const std::string& line)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(T=21\.(\d) V_MCU=3\.(\d\d)$)")))
        return -1;
    const int t = std::stoi(m[1]) - 2, v = 30 - std::stoi(m[2]);
    for (int n = 0; n < 21; ++n)
        if (n % 7 == t && n % 3 == v)
            return n;
    return -1;
}

} // namespace

// SIGPIPE is ignored: the run sees a write error, puts the line back, removes its lock and ends
// with status 1, without a message (the reader is gone; nobody asked for one).
TEST_F(RunEnd, ReaderThatGoesAwayEndsTheRunWithStatus1)
{
    if (!pid_namespace_or_skip())
        return;
    const struct {
        const char* what;
        std::vector<std::string> argv;
    } cases[] = {
        {"query -loop", in_shell(R"({ "$@"; echo "status $?" >&2; } | head -n 1 >/dev/null)",
                                 {PORTCALL_BIN, "-loop", "/dev/ttyUSB0"})},
        // bash forks both sides of the pipe itself: meterd is the child of process 1.
        {"meterd in the foreground",
         in_pid_namespace(
             {"/bin/bash", "-c",
              R"("$0" /dev/ttyUSB0 | head -n 1 >/dev/null; echo "status ${PIPESTATUS[0]}" >&2)",
              METERD_BIN})},
    };
    for (const auto& c : cases) {
        board_world w{{"--stream", "50"}};
        const termios before = settings_of(w.b.path());
        const result r = w.sb.run(with_argv(c.argv));
        EXPECT_EQ(r.err, "status 1\n") << c.what;
        EXPECT_TRUE(same_settings(settings_of(w.b.path()), before)) << c.what;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << c.what;
    }
}

TEST_F(RunEnd, SignalToAQueryPutsTheLineBackAndEndsByThatSignal)
{
    // qemu-user prints a message of its own when the program it runs ends by a signal that dumps
    // core (SIGQUIT), even without a core file: that standard error is not the program's.
    const std::regex emulator_core_message{"qemu: uncaught target signal [0-9]+ \\(.*\\) - core "
                                           "dumped\n"};
    bool emulator_spoke = false;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        board_world w{{"--delay", "60000"}}; // the reply would come after a minute
        const termios before = settings_of(w.b.path());
        // No core file for SIGQUIT.
        process run = w.sb.start(
            with_argv(in_shell("ulimit -c 0; exec \"$@\"", {PORTCALL_BIN, "/dev/ttyUSB0", "q1"})));
        ASSERT_TRUE(wait_until([&] { return w.b.input() == "q1\r"; }, 5s)) << sig;
        EXPECT_FALSE(same_settings(settings_of(w.b.path()), before)); // the run's are in force
        run.kill(sig);
        const result r = run.wait();
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, "");
        if (std::regex_match(r.err, emulator_core_message))
            emulator_spoke = true;
        else
            EXPECT_EQ(r.err, "") << sig;
        EXPECT_TRUE(same_settings(settings_of(w.b.path()), before)) << sig;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << sig;
    }

    // A run waiting for another's lock ends at once; the other's lock file stays.
    board_world w{{}};
    char record[32];
    std::snprintf(record, sizeof record, "%10d\n", getpid());
    write_file(lock_of(w.sb), record);
    process waiting = w.sb.start(with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"}));
    std::this_thread::sleep_for(300ms);
    waiting.kill(SIGTERM);
    const result r = waiting.wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(lock_of(w.sb)), record);
    SKIP_UNLESS_FACILITY(!emulator_spoke, "an end by SIGQUIT that leaves standard error to the "
                                          "program (the emulator printed its core-dump message)");
}

// The background process of meterd: no record line is cut, the line is put back, the lock goes,
// and the process ends by the signal. Without -f, SIGHUP ends it like the others.
TEST_F(RunEnd, SignalToADetachedLoggerEndsItCleanly)
{
    if (!pid_namespace_or_skip())
        return;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        board_world w{{"--stream", "100"}};
        const termios before = settings_of(w.b.path());
        const std::string data = w.sb.work_dir() + "/data";
        run_options o =
            with_argv(in_shell("ulimit -c 0; exec \"$@\"", {METERD_BIN, "/dev/ttyUSB0"}));
        o.stdout_path = data;
        detached_run run{w.sb, o};
        ASSERT_EQ(run.caller_status(), 0);
        const pid_t bg = run.pid();
        ASSERT_GT(bg, 0);
        ASSERT_TRUE(wait_until([&] { return lines_of(read_file(data)).size() >= 5; }, 5s));
        kill(bg, sig);
        const int status = run.wait(5s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
        EXPECT_TRUE(same_settings(settings_of(w.b.path()), before)) << sig;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << sig;
        const std::string logged = read_file(data);
        EXPECT_TRUE(logged.ends_with('\n'));
        for (const auto& line : lines_of(logged))
            EXPECT_TRUE(std::regex_match(line, logged_line)) << printable(line);
    }
}

// mv the data file, SIGHUP: the records before the signal stay in the moved file, those after
// go to a new file at the name, none lost or written twice. The new file is where the relative
// name pointed at the start, with 0644 under the caller's umask (not the detached run's 027).
TEST_F(Rotation, HangUpReopensTheDataFileByItsName)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "100"}};
    const std::string data = w.sb.work_dir() + "/sensors.dat";
    detached_run run{w.sb, with_argv(in_shell("umask 0; exec \"$@\"",
                                              {METERD_BIN, "-fsensors.dat", "/dev/ttyUSB0"}))};
    ASSERT_EQ(run.caller_status(), 0);
    const pid_t bg = run.pid();
    ASSERT_GT(bg, 0);
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(data)).size() >= 10; }, 5s));
    fs::rename(data, data + ".1");
    kill(bg, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(data)).size() >= 10; }, 5s));
    kill(bg, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(run.wait(5s)));

    const std::string old_part = read_file(data + ".1"), new_part = read_file(data);
    EXPECT_TRUE(old_part.ends_with('\n'));
    EXPECT_TRUE(new_part.ends_with('\n'));
    int previous = -1;
    for (const auto& line : lines_of(old_part + new_part)) {
        ASSERT_TRUE(std::regex_match(line, logged_line)) << printable(line);
        const int n = cycle_position(line);
        if (previous >= 0) {
            EXPECT_EQ(n, (previous + 1) % 21)
                << "a record lost or doubled before " << printable(line);
        }
        previous = n;
    }
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A query without a record line ends with "No reply" and status 3, a logger without a record
// for -t seconds with "No record" and status 3: after the line is put back and the lock gone.
TEST_F(NoRecord, QueryWithoutAReplyEndsWithStatus3)
{
    const struct {
        const char* what;
        std::vector<std::string> board, options;
        int status;
        std::string err;
        std::size_t records;
    } cases[] = {
        {"silent board, -t", {"--delay", "60000"}, {"-t0.5"}, 3, "No reply from /dev/ttyUSB0\n", 0},
        {"half a record, then the line goes quiet (VTIME)",
         {"--reply", "41 42", "--vtime", "3"},
         {},
         3,
         "No reply from /dev/ttyUSB0\n",
         0},
        {"half a record, -t",
         {"--reply", "41 42"},
         {"-t0.25"},
         3,
         "No reply from /dev/ttyUSB0\n",
         0},
        // With -loop, -t after a record is the normal end.
        {"-loop, one reply, then -t", {}, {"-loop", "-t0.5"}, 0, "", 1},
    };
    for (const auto& c : cases) {
        board_world w{c.board};
        const termios before = settings_of(w.b.path());
        std::vector<std::string> argv = {PORTCALL_BIN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"/dev/ttyUSB0", "q1"});
        const result r = w.sb.run(with_argv(argv));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(lines_of(r.out).size(), c.records) << c.what;
        EXPECT_TRUE(same_settings(settings_of(w.b.path()), before)) << c.what;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << c.what;
    }
}

TEST_F(NoRecord, LoggerWithoutARecordForTheTimeEndsWithStatus3)
{
    if (!pid_namespace_or_skip())
        return;
    const struct {
        const char* what;
        std::vector<std::string> board;
        std::string timeout;
    } cases[] = {
        {"board that never sends", {}, "0.25"},
        {"board that stops after a few records", {"--stream", "20", "--records", "5"}, "0.5"},
    };
    for (const auto& c : cases) {
        board_world w{c.board};
        const termios before = settings_of(w.b.path());
        const result r = w.sb.run(with_argv(meterd_in_foreground("-t" + c.timeout + " -fdata")));
        EXPECT_EQ(r.out, "status 3\n") << c.what;
        EXPECT_EQ(r.err, "No record from /dev/ttyUSB0 for " + c.timeout + " s\n") << c.what;
        EXPECT_TRUE(same_settings(settings_of(w.b.path()), before)) << c.what;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << c.what;
        for (const auto& line : lines_of(read_file(w.sb.work_dir() + "/data")))
            EXPECT_TRUE(std::regex_match(line, logged_line)) << printable(line);
    }
}

// Two spellings of one device take two lock files; the flock on the line keeps the second run
// off all the same, and it removes its own lock file when it gives up.
TEST_F(OneLineOneRun, TwoSpellingsOfOneDeviceNeverShareTheLine)
{
    const std::string by_id = "serial/by-id/usb-FTDI_FT232R_USB_UART_A979L8FK-if00-port0";
    board_world w{{"--delay", "7000"}};
    w.sb.link_dev(by_id, w.b.path());
    process first = w.sb.start(with_argv({PORTCALL_BIN, "/dev/" + by_id, "q1"}));
    ASSERT_TRUE(wait_until([&] { return w.b.input() == "q1\r"; }, 5s));

    run_options o = with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q2"});
    o.timeout = 20s;
    const result second = w.sb.run(o);
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.err, "Device /dev/ttyUSB0 is locked.\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(
        entries(w.sb.lock_dir()),
        std::set<std::string>{"LCK..serial_by-id_usb-FTDI_FT232R_USB_UART_A979L8FK-if00-port0"});

    const result r = first.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID=1 T=21.2 V_MCU=3.30\n");
    EXPECT_EQ(w.b.input(), "q1\r");
    EXPECT_EQ(w.b.stop(), "simboard: words=1 replies=1 records=0 overlaps=0\n");
}

// A FIFO or a symbolic link at the lock path counts as a lock that cannot be read: six attempts
// and status 255, never a wait for a writer that does not come.
TEST_F(OneLineOneRun, FifoOrLinkAtTheLockPathIsLockedWithoutHanging)
{
    const struct {
        const char* what;
        std::function<void(const std::string&, const std::string&)> make; // (lock path, dir)
    } cases[] = {
        {"FIFO", [](const std::string& at, const std::string&) { mkfifo(at.c_str(), 0666); }},
        {"link to a FIFO",
         [](const std::string& at, const std::string& dir) {
             mkfifo((dir + "/fifo").c_str(), 0666);
             fs::create_symlink(dir + "/fifo", at);
         }},
        {"link to nowhere",
         [](const std::string& at, const std::string& dir) {
             fs::create_symlink(dir + "/nothing", at);
         }},
    };
    std::vector<std::unique_ptr<board_world>> worlds;
    std::vector<process> runs;
    for (const auto& c : cases) {
        worlds.push_back(std::make_unique<board_world>(std::vector<std::string>{}));
        c.make(lock_of(worlds.back()->sb), worlds.back()->sb.root());
        run_options o = with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"});
        o.timeout = 20s; // a run that hangs is killed and fails the test
        runs.push_back(worlds.back()->sb.start(o));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const result r = runs[i].wait();
        EXPECT_FALSE(r.timed_out) << cases[i].what;
        EXPECT_EQ(r.status, 255) << cases[i].what;
        EXPECT_EQ(r.err, "Device /dev/ttyUSB0 is locked.\n") << cases[i].what;
        EXPECT_EQ(worlds[i]->b.input(), "") << cases[i].what;
        EXPECT_TRUE(fs::is_fifo(lock_of(worlds[i]->sb)) || fs::is_symlink(lock_of(worlds[i]->sb)))
            << cases[i].what;
    }
}

// A detached run reports to syslog (facility daemon, ident meterd, its pid): a write error
// once for a whole streak of them, and the end of the streak once.
TEST_F(Syslog, DetachedRunReportsAWriteErrorStreakOnce)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "20"}};
    const std::string log_path = w.sb.root() + "/log";
    const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(log_path.size(), sizeof addr.sun_path);
    log_path.copy(addr.sun_path, log_path.size());
    ASSERT_EQ(bind(log, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    w.sb.link_dev("log", log_path);
    const auto next_message = [&](std::chrono::milliseconds limit) {
        pollfd p{log, POLLIN, 0};
        char buf[1024];
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return std::string();
        const ssize_t n = recv(log, buf, sizeof buf, 0);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    };

    // The data file is a full device at first.
    const std::string data = w.sb.work_dir() + "/data";
    fs::create_symlink("/dev/full", data);
    detached_run run{w.sb, with_argv({METERD_BIN, "-fdata", "/dev/ttyUSB0"})};
    ASSERT_EQ(run.caller_status(), 0);
    const pid_t bg = run.pid();
    ASSERT_GT(bg, 0);
    const std::string prefix = R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d meterd\[)" +
                               std::to_string(run.pid_inside()) + R"(\]: )";
    const std::string first = next_message(5s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        first, m, std::regex(prefix + "Couldn't write record line: No space left on device$")))
        << first;
    EXPECT_EQ(m[1], std::to_string(LOG_DAEMON | LOG_ERR));
    EXPECT_EQ(next_message(1000ms), "") << "twenty lost lines, one message";

    // A writable file at the name, and the reopen: the streak ends.
    fs::remove(data);
    kill(bg, SIGHUP);
    const std::string second = next_message(5s);
    ASSERT_TRUE(std::regex_match(second, m,
                                 std::regex(prefix + R"(Record lines written again, \d+ lost$)")))
        << second;
    EXPECT_EQ(m[1], std::to_string(LOG_DAEMON | LOG_NOTICE));
    kill(bg, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(run.wait(5s)));
    EXPECT_FALSE(lines_of(read_file(data)).empty());
    close(log);
}

// (Which options each help lists is held to the option table by tests/completion.)
TEST_F(Conventions, HelpAndVersionOfEachMode)
{
    sandbox sb;
    for (const char* program : {PORTCALL_BIN, METERD_BIN}) {
        const result help = sb.run(with_argv({program, "--help"}));
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  255 "})
            EXPECT_NE(help.out.find(status), std::string::npos) << program << status;
    }
    EXPECT_NE(sb.run(with_argv({METERD_BIN, "--help"})).out.find("Usage: meterd"),
              std::string::npos);
    const result pv = sb.run(with_argv({PORTCALL_BIN, "--version"}));
    EXPECT_EQ(pv.out, "portcall " PROJECT_VERSION "\n");
    EXPECT_EQ(pv.status, 0);
    const result mv = sb.run(with_argv({METERD_BIN, "-utc", "--version", "/dev/ttyUSB0"}));
    EXPECT_EQ(mv.out, "meterd " PROJECT_VERSION "\n");
    EXPECT_EQ(mv.status, 0);
}

// The fast speeds are set on the line in both directions while the run lasts.
TEST_F(Conventions, FastSpeedsOnTheLine)
{
    const struct {
        const char* option;
        speed_t speed;
    } cases[] = {{"-57600", B57600}, {"-115200", B115200}, {"-230400", B230400}};
    for (const auto& c : cases) {
        board_world w{{"--delay", "60000"}};
        process run = w.sb.start(with_argv({PORTCALL_BIN, c.option, "/dev/ttyUSB0", "q1"}));
        ASSERT_TRUE(wait_until([&] { return w.b.input() == "q1\r"; }, 5s));
        const termios during = settings_of(w.b.path());
        EXPECT_EQ(cfgetospeed(&during), c.speed) << c.option;
        EXPECT_EQ(cfgetispeed(&during), c.speed) << c.option;
        run.kill(SIGTERM);
        run.wait();
    }
}
