// A logger that outlives its adapter (meterd -r): the board's side of the line closes and its
// node goes, as when an adapter is unplugged or resets; the node comes back, under the same name
// or, through an alias on a fixture machine, under another one. The logger runs in the
// foreground under process 1 of a PID namespace, as the service runs it, and the sandbox's /dev
// is a directory the test changes while the run lasts.
#include "sandbox.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;
using Replug = in_sandbox;
using LineStart = in_sandbox;
using test_support::entries;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using steady = std::chrono::steady_clock;

const std::regex logged_line{"[0-9]{4}-[0-9]{2}-[0-9]{2} [ 0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "UT=[0-9]+ ID=([0-9]+) T=([-0-9.]+) V_MCU=([0-9.]+)"};

// The acceptance bound for a line that comes back: from its node becoming openable to the run's
// settings on it (the goal is far less; the wait wakes on the node's appearance).
constexpr auto back_within = 1500ms;

// meterd in the foreground under process 1, as the service starts it; "status N" at its end.
process start_logger(const sandbox& sb, const std::vector<std::string>& args,
                     const std::string& meterd = METERD_BIN,
                     std::vector<std::string> (*as)(std::vector<std::string>) = nullptr)
{
    std::vector<std::string> cmd = {"/bin/sh", "-c", "\"$0\" \"$@\"; echo \"status $?\"", meterd};
    cmd.insert(cmd.end(), args.begin(), args.end());
    run_options o = with_argv(in_pid_namespace(as ? as(cmd) : cmd));
    o.timeout = 60s;
    return sb.start(o);
}

// What the run said on standard error, without the shell's own word on a child that a signal
// ended ("Terminated").
std::string said_by(const result& r)
{
    constexpr std::string_view shell = "Terminated\n";
    std::string err = r.err;
    if (err.ends_with(shell))
        err.resize(err.size() - shell.size());
    return err;
}

// An unplug: the node goes and the board's side of the line closes. The node goes first: other
// tests that run meanwhile make pseudo-terminals too, and one may get the number of the board
// that went, which a link left behind would lead to.
void unplug(sandbox& sb, const std::string& node, board& b)
{
    sb.unlink_dev(node);
    b.stop();
}
void unplug(sandbox& sb, const std::string& node, std::optional<board>& b)
{
    sb.unlink_dev(node);
    b.reset();
}

// The process below `ancestor` whose name is `name`, or -1.
pid_t descendant_named(pid_t ancestor, const std::string& name)
{
    const auto parent_of = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return pid_t(-1);
        char state = 0;
        int ppid = -1;
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
        return pid_t(ppid);
    };
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string id = e.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (test_support::read_file(e.path().string() + "/comm") != name + "\n")
            continue;
        for (pid_t p = std::stoi(id); p > 1; p = parent_of(p))
            if (p == ancestor)
                return std::stoi(id);
    }
    return -1;
}

pid_t meterd_of(const process& run)
{
    pid_t pid = -1;
    wait_until([&] { return (pid = descendant_named(run.pid(), "meterd")) > 0; }, 5s);
    return pid;
}

// The ID= of each record line, in order; a line that is no record line gives -1.
std::vector<int> ids_of(const std::string& data)
{
    std::vector<int> ids;
    for (const auto& line : lines_of(data)) {
        std::smatch m;
        ids.push_back(std::regex_match(line, m, logged_line) ? std::stoi(m[1]) : -1);
    }
    return ids;
}

std::size_t count_of(const std::string& data, int id)
{
    std::size_t n = 0;
    for (const int i : ids_of(data))
        n += i == id;
    return n;
}

// Every line is a record line, and the records of each board follow each other without a gap:
// a board's records step through a cycle of 21 (T= through 7 values, V_MCU= through 3), so a
// record lost anywhere breaks the sequence. The text names the first fault, empty when none.
std::string fault_in(const std::string& data)
{
    int last_id = -1, last_k = -1;
    for (const auto& line : lines_of(data)) {
        std::smatch m;
        if (!std::regex_match(line, m, logged_line))
            return "not a record line: " + printable(line);
        const int id = std::stoi(m[1]);
        const int a = static_cast<int>((std::stod(m[2]) - 21.2) * 10 + 0.5);
        const int b = static_cast<int>((3.30 - std::stod(m[3])) * 100 + 0.5);
        int k = 0;
        while (k < 21 && !(k % 7 == a && k % 3 == b))
            ++k;
        if (id == last_id && k != (last_k + 1) % 21)
            return "a record of board " + std::to_string(id) + " is missing before: " + line;
        last_id = id;
        last_k = k;
    }
    return {};
}

// Whether the run's own settings are in force on the line at `path`: the board's device end
// starts raw, and the run's input flags ignore carriage returns.
bool run_settings_on(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios t{};
    const bool got = tcgetattr(fd, &t) == 0;
    ::close(fd);
    return got && (t.c_iflag & IGNCR) && cfgetispeed(&t) == B38400;
}

// How long after `since` the run's settings were on the line at `path` (or `limit`).
std::chrono::milliseconds settings_after(steady::time_point since, const std::string& path,
                                         std::chrono::milliseconds limit = 10s)
{
    wait_until([&] { return run_settings_on(path); }, limit);
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since);
}

// The fixture machine with its FTDI adapter (serial A979L8FK) at the node `node`, built into
// `sys`, which is emptied first: without an adapter the machine has no USB device at all.
void machine_with_adapter_at(const std::string& sys, const std::string& node)
{
    for (const auto& e : fs::directory_iterator(sys))
        fs::remove_all(e.path());
    if (node.empty())
        return;
    std::string manifest = read_file(fixtures::fixture_path("laptop-ftdi-cdc.manifest"));
    const std::string minor = node.substr(node.find_first_of("0123456789"));
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ttyUSB0", node},
                                   {"188:0", "188:" + minor},
                                   {"MINOR=0", "MINOR=" + minor}}) {
        for (std::size_t at = 0; (at = manifest.find(from, at)) != std::string::npos;
             at += to.size())
            manifest.replace(at, from.size(), to);
    }
    ASSERT_EQ(fixtures::build_tree(manifest, sys), "");
}

} // namespace

// The adapter goes away twice: it comes back under the same node, then under another one while
// a different adapter has taken the old one, and the alias finds it. While it is away the lock
// file is gone; once back the node's lock file names the logger, the line is set up within the
// bound, and the data file holds the records of each board in order, none of the stranger's.
TEST_F(Replug, TheLoggerFollowsItsAdapterToTheSameNodeAndToAnother)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    const std::string sys = sb.root() + "/sys";
    fs::create_directory(sys);
    machine_with_adapter_at(sys, "ttyUSB0");
    sb.use_sys(sys);
    write_file(sb.alias_dir() + "/sensor1.conf", "serial=A979L8FK\ndev=ttyUSB*\n");
    const std::string data = sb.work_dir() + "/data";

    std::optional<board> b1{std::in_place, sb,
                            std::vector<std::string>{"--id", "1", "--stream", "20"}};
    sb.link_dev("ttyUSB0", b1->path());
    process run = start_logger(sb, {"-r", "-fdata", "/dev/sensor1"});
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 1) >= 3; }, 10s));
    const std::string record = read_file(lock_of(sb));
    ASSERT_FALSE(record.empty());

    unplug(sb, "ttyUSB0", b1);
    EXPECT_TRUE(wait_until([&] { return entries(sb.lock_dir()).empty(); }, 5s));

    // Back under the same node.
    board b2{sb, {"--id", "2", "--stream", "20"}};
    const auto plugged = steady::now();
    sb.link_dev("ttyUSB0", b2.path());
    EXPECT_LT(settings_after(plugged, b2.path()), back_within);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 2) >= 3; }, 10s));
    EXPECT_EQ(read_file(lock_of(sb)), record);

    // Away again; it comes back as ttyUSB1, since another adapter now has ttyUSB0.
    unplug(sb, "ttyUSB0", b2);
    machine_with_adapter_at(sys, "");
    EXPECT_TRUE(wait_until([&] { return entries(sb.lock_dir()).empty(); }, 5s));
    board stranger{sb, {"--id", "4", "--stream", "20"}};
    sb.link_dev("ttyUSB0", stranger.path());
    board b3{sb, {"--id", "3", "--stream", "20"}};
    machine_with_adapter_at(sys, "ttyUSB1");
    const auto moved = steady::now();
    sb.link_dev("ttyUSB1", b3.path());
    EXPECT_LT(settings_after(moved, b3.path()), back_within);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 3) >= 3; }, 10s));
    EXPECT_EQ(read_file(lock_of(sb, "ttyUSB1")), record);
    EXPECT_EQ(entries(sb.lock_dir()), std::set<std::string>{"LCK..ttyUSB1"});

    ::kill(meterd_of(run), SIGTERM);
    const result r = run.wait();
    EXPECT_EQ(r.out, "status 143\n");
    EXPECT_TRUE(std::regex_match(
        said_by(r), std::regex{"Line /dev/sensor1 hung up, waiting for it\n"
                               "Line /dev/sensor1 back after [0-9]+\\.[0-9] s, as /dev/ttyUSB0\n"
                               "Line /dev/sensor1 hung up, waiting for it\n"
                               "Line /dev/sensor1 back after [0-9]+\\.[0-9] s, as /dev/ttyUSB1\n"}))
        << said_by(r);
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
    const std::string logged = read_file(data);
    EXPECT_EQ(fault_in(logged), "");
    EXPECT_EQ(count_of(logged, 4), 0u);
    std::vector<int> order;
    for (const int id : ids_of(logged))
        if (order.empty() || order.back() != id)
            order.push_back(id);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A node that is there before it may be opened (udev gives it its group a moment after it
// appears) is waited for, without a message, and the line is set up as soon as it may be.
TEST_F(Replug, NodeThatCannotBeOpenedYetIsWaitedFor)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can start a run as another user";
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    const group* g = getgrnam("dialout");
    const gid_t line_group = g ? g->gr_gid : 20;
    const std::string data_dir = sb.work_dir() + "/meterd";
    fs::create_directory(data_dir);
    ASSERT_EQ(chown(data_dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(sb.root().c_str(), 0711), 0);
    const auto as_line_user = [](std::vector<std::string> args) {
        const group* dialout = getgrnam("dialout");
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--groups=" +
                                             std::to_string(dialout ? dialout->gr_gid : 20)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    const auto like_an_adapter = [&](const board& b, mode_t mode) {
        EXPECT_EQ(chown(b.path().c_str(), 0, line_group), 0);
        EXPECT_EQ(chmod(b.path().c_str(), mode), 0);
    };

    std::optional<board> b1{std::in_place, sb,
                            std::vector<std::string>{"--id", "1", "--stream", "20"}};
    like_an_adapter(*b1, 0660);
    sb.link_dev("ttyUSB0", b1->path());
    process run = start_logger(sb, {"-r", "-fmeterd/data", "/dev/ttyUSB0"},
                               runnable_by_others(sb, "meterd"), +as_line_user);
    const std::string data = data_dir + "/data";
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 1) >= 3; }, 10s));
    unplug(sb, "ttyUSB0", b1);
    ASSERT_TRUE(wait_until([&] { return entries(sb.lock_dir()).empty(); }, 5s));

    board b2{sb, {"--id", "2", "--stream", "20"}};
    like_an_adapter(b2, 0600);
    sb.link_dev("ttyUSB0", b2.path());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_of(read_file(data), 2), 0u);
    const auto allowed = steady::now();
    like_an_adapter(b2, 0660);
    EXPECT_LT(settings_after(allowed, b2.path()), back_within);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 2) >= 3; }, 10s));

    ::kill(meterd_of(run), SIGTERM);
    const result r = run.wait();
    EXPECT_EQ(r.out, "status 143\n");
    EXPECT_TRUE(
        std::regex_match(said_by(r), std::regex{"Line /dev/ttyUSB0 hung up, waiting for it\n"
                                                "Line /dev/ttyUSB0 back after [0-9.]+ s\n"}))
        << said_by(r);
    EXPECT_EQ(fault_in(read_file(data)), "");
}

// Absent at the start, the board is waited for (said before the run would detach). While the
// line is away, SIGHUP reopens the data file and a stop signal ends the run at once, by that
// signal, with no lock file left.
TEST_F(Replug, WaitsForAnAbsentBoardAndObeysSignalsMeanwhile)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    sb.link_dev("nothing", "/nonexistent"); // the sandbox's /dev, with no ttyUSB0 in it yet
    const std::string data = sb.work_dir() + "/data";
    process run = start_logger(sb, {"-r", "-fdata", "/dev/ttyUSB0"});
    const pid_t meterd = meterd_of(run);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(entries(sb.lock_dir()).empty());

    std::optional<board> b1{std::in_place, sb,
                            std::vector<std::string>{"--id", "1", "--stream", "20"}};
    const auto plugged = steady::now();
    sb.link_dev("ttyUSB0", b1->path());
    EXPECT_LT(settings_after(plugged, b1->path()), back_within);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 1) >= 3; }, 10s));

    unplug(sb, "ttyUSB0", b1);
    ASSERT_TRUE(wait_until([&] { return entries(sb.lock_dir()).empty(); }, 5s));
    fs::rename(data, data + ".1");
    ::kill(meterd, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return fs::exists(data); }, 5s));
    board b2{sb, {"--id", "2", "--stream", "20"}};
    sb.link_dev("ttyUSB0", b2.path());
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 2) >= 3; }, 10s));
    EXPECT_EQ(count_of(read_file(data + ".1"), 2), 0u);

    unplug(sb, "ttyUSB0", b2);
    ASSERT_TRUE(wait_until([&] { return entries(sb.lock_dir()).empty(); }, 5s));
    const auto stopped = steady::now();
    ::kill(meterd, SIGTERM);
    const result r = run.wait();
    EXPECT_LT(steady::now() - stopped, 2s);
    EXPECT_EQ(r.out, "status 143\n");
    EXPECT_TRUE(
        std::regex_match(said_by(r), std::regex{"Waiting for /dev/ttyUSB0: No such file or "
                                                "directory\n"
                                                "Line /dev/ttyUSB0 back after [0-9.]+ s\n"
                                                "Line /dev/ttyUSB0 hung up, waiting for it\n"
                                                "Line /dev/ttyUSB0 back after [0-9.]+ s\n"
                                                "Line /dev/ttyUSB0 hung up, waiting for it\n"}))
        << said_by(r);
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
    EXPECT_EQ(fault_in(read_file(data + ".1") + read_file(data)), "");
}

// With -r, -t reopens a silent line instead of ending the run: an adapter that hung itself up
// wakes when it is opened again. Said once per streak of silence: the board below falls silent
// after every 5 records until it is opened again, twice, and then for good.
TEST_F(Replug, SilentLineIsOpenedAgainOncePerStreakWithT)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    board b{sb, {"--stream", "20", "--wedge", "5", "--records", "10"}};
    sb.link_dev("ttyUSB0", b.path());
    const std::string data = sb.work_dir() + "/data";
    process run = start_logger(sb, {"-r", "-t0.5", "-fdata", "/dev/ttyUSB0"});
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(data), 1) >= 10; }, 10s))
        << read_file(data);
    // Silent for good now: reopened every half second, said no more. Each reopen lets go of the
    // lock file for a moment, as after a hang-up: between two, the run holds it again.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(wait_until([&] { return !entries(sb.lock_dir()).empty(); }, 2s));
    ::kill(meterd_of(run), SIGTERM);
    const result r = run.wait();
    EXPECT_EQ(r.out, "status 143\n");
    EXPECT_EQ(said_by(r), "No record from /dev/ttyUSB0 for 0.5 s, opening it again\n"
                          "No record from /dev/ttyUSB0 for 0.5 s, opening it again\n");
    EXPECT_EQ(lines_of(read_file(data)).size(), 10u);
    EXPECT_EQ(fault_in(read_file(data)), "");
}

// A board that sends while the run starts: what arrives before the run's settings are in force
// went through the line discipline the adapter had (a fresh adapter's canonical mode swallows
// 0x1A and turns CR into LF; a raw one keeps every CR) and must not reach a record. strace
// widens the window between the flush and the new settings to a quarter of a second.
TEST_F(LineStart, BytesReadUnderTheOldSettingsStartNoRecord)
{
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace)";
    if (!pid_namespace_or_skip())
        return;
    for (const char* old : {"raw", "sane"}) {
        sandbox sb;
        board b{sb, {"--stream", "50"}};
        sb.link_dev("ttyUSB0", b.path());
        ASSERT_EQ(std::system(("stty -F " + b.path() + " " + old).c_str()), 0);
        const std::string data = sb.work_dir() + "/data";
        // -D: strace is no parent of meterd, which stays in the foreground under process 1.
        // LeakSanitizer (in the sanitizer build) cannot look for leaks under a tracer.
        process run =
            start_logger(sb,
                         {"ASAN_OPTIONS=detect_leaks=0", strace, "-qq", "-D", "-o", "/dev/null",
                          "-e", "trace=ioctl", "-e", "inject=ioctl:delay_exit=250000", METERD_BIN,
                          "-fdata", "/dev/ttyUSB0"},
                         "/usr/bin/env");
        ASSERT_TRUE(wait_until([&] { return lines_of(read_file(data)).size() >= 10; }, 20s)) << old;
        b.stop();
        const result r = run.wait();
        EXPECT_EQ(r.out, "status 0\n") << old << ": " << r.err;
        EXPECT_EQ(fault_in(read_file(data)), "") << old;
    }
}
