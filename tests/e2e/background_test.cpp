// What a run keeps to itself and what it refuses, seen from outside: the descriptors of a
// detached logger, symbolic links of other users at the data file's name, a stop signal while
// the run detaches, and a stale lock that the user cannot remove.
#include "facility.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace e2e;
using DetachedRun = in_sandbox;
using ForeignLink = in_sandbox;
using StaleLock = in_sandbox;
using test_support::dead_pid;
using test_support::entries;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;

const std::regex record_line{"ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+\n"};

std::size_t line_count(const std::string& path)
{
    const std::string text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

dev_t rdev_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_rdev : dev_t(-1);
}

// What each open descriptor of process `pid` refers to: "null", "data" (the file at `data`),
// "line" (the board's device) or "other".
std::string descriptors_of(pid_t pid, const std::string& data, const std::string& line)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::set<int> numbers;
    for (const auto& e : fs::directory_iterator(dir))
        numbers.insert(std::stoi(e.path().filename()));
    std::string described;
    for (const int n : numbers) {
        const std::string fd = dir + "/" + std::to_string(n);
        std::error_code ignored;
        const char* what = fs::equivalent(fd, data, ignored)     ? "data"
                           : rdev_of(fd) == rdev_of(line)        ? "line"
                           : rdev_of(fd) == rdev_of("/dev/null") ? "null"
                                                                 : "other";
        described += std::to_string(n) + "=" + what + " ";
    }
    return described;
}

// The children of process `pid` (of its main thread).
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream in{"/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"};
    std::vector<pid_t> ids;
    for (pid_t id; in >> id;)
        ids.push_back(id);
    return ids;
}

// A syslog socket bound in the sandbox's root and linked as /dev/log.
class syslog_socket {
  public:
    explicit syslog_socket(sandbox& sb)
    {
        const std::string path = sb.root() + "/log";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, std::min(path.size(), sizeof addr.sun_path - 1));
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        sb.link_dev("log", path);
    }
    ~syslog_socket() { close(fd_); }
    syslog_socket(const syslog_socket&) = delete;
    syslog_socket& operator=(const syslog_socket&) = delete;

    bool bound() const { return bound_; }
    // The next message, without its "<priority>date ident[pid]: " head; empty after `limit`.
    std::string next(std::chrono::milliseconds limit) const
    {
        pollfd p{fd_, POLLIN, 0};
        char buf[1024];
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return {};
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        const std::string message(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto head = message.find("]: ");
        return head == std::string::npos ? message : message.substr(head + 3);
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace

// After the detach the logger holds 0 and 2 on /dev/null, 1 on the data file and the line, and
// nothing else: no directory that would keep a file system from being unmounted. A relative
// data file name still reopens where it pointed at the start after a rotation.
TEST_F(DetachedRun, HoldsNothingButItsStandardDescriptorsAndTheLine)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "100"}};
    const std::string data = w.sb.work_dir() + "/sensors.dat";
    detached_run run{w.sb, with_argv({METERD_BIN, "-fsensors.dat", "/dev/ttyUSB0"})};
    ASSERT_EQ(run.caller_status(), 0);
    const pid_t bg = run.pid();
    ASSERT_GT(bg, 0);
    ASSERT_TRUE(wait_until([&] { return line_count(data) >= 3; }, 5s));
    const std::string line = w.b.path();
    const std::string want = "0=null 1=data 2=null 3=line ";
    EXPECT_EQ(descriptors_of(bg, data, line), want);

    fs::rename(data, data + ".1");
    kill(bg, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return line_count(data) >= 3; }, 5s));
    EXPECT_EQ(descriptors_of(bg, data, line), want);
    kill(bg, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(run.wait(5s)));
    EXPECT_TRUE(entries(w.sb.lock_dir()).empty());
}

// A symbolic link at the data file's name is followed only when it belongs to the run's user or
// root, link by link: at the start another user's link is a file that cannot be opened.
TEST_F(ForeignLink, AtTheStartTheDataFileCannotBeOpened)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    const struct {
        const char* what;
        std::vector<uid_t> owners; // of the links from the name on, the last one to the target
        bool followed;
    } cases[] = {
        {"link of another user", {nobody}, false},
        {"link of root", {0}, true},
        {"link of root to a link of another user", {0, nobody}, false},
        {"link of another user to a link of root", {nobody, 0}, false},
    };
    for (const auto& c : cases) {
        board_world w{{}};
        const std::string target = w.sb.root() + "/target";
        write_file(target, "kept\n");
        std::string name = w.sb.work_dir() + "/data.dat";
        for (std::size_t i = 0; i < c.owners.size(); ++i) {
            const std::string to =
                i + 1 == c.owners.size() ? target : w.sb.work_dir() + "/hop" + std::to_string(i);
            fs::create_symlink(to, name);
            ASSERT_EQ(lchown(name.c_str(), c.owners[i], c.owners[i]), 0);
            name = to;
        }
        const result r = w.sb.run(with_argv({PORTCALL_BIN, "-fdata.dat", "/dev/ttyUSB0", "q1"}));
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_TRUE(std::regex_match(read_file(target),
                                         std::regex("kept\n" + std::string("ID=[0-9]+ .*\n"))))
                << c.what;
        } else {
            EXPECT_EQ(r.status, 2) << c.what;
            EXPECT_EQ(r.err, "Failed to open 'data.dat'\n") << c.what;
            EXPECT_EQ(read_file(target), "kept\n") << c.what;
            EXPECT_EQ(w.b.input(), "") << c.what;
            EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << c.what;
        }
    }
}

// Rotation: the data file is moved away and another user links its name to a file of theirs
// choosing. The SIGHUP reopen says once that the file cannot be opened, the run keeps writing
// to the file it had, and the target stays as it was.
TEST_F(ForeignLink, AtAReopenTheRunKeepsItsFile)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "100"}};
    const syslog_socket log{w.sb};
    ASSERT_TRUE(log.bound());
    const std::string data = w.sb.work_dir() + "/data.dat";
    const std::string target = w.sb.root() + "/target";
    write_file(target, "kept\n");
    detached_run run{w.sb, with_argv({METERD_BIN, "-fdata.dat", "/dev/ttyUSB0"})};
    ASSERT_EQ(run.caller_status(), 0);
    const pid_t bg = run.pid();
    ASSERT_GT(bg, 0);
    ASSERT_TRUE(wait_until([&] { return line_count(data) >= 3; }, 5s));

    fs::rename(data, data + ".1");
    fs::create_symlink(target, data);
    ASSERT_EQ(lchown(data.c_str(), nobody, nobody), 0);
    kill(bg, SIGHUP);
    EXPECT_EQ(log.next(5s), "Failed to open 'data.dat'");
    const std::size_t after_signal = line_count(data + ".1");
    EXPECT_TRUE(wait_until([&] { return line_count(data + ".1") >= after_signal + 5; }, 5s));
    EXPECT_EQ(log.next(500ms), "") << "one message for one reopen";
    EXPECT_EQ(read_file(target), "kept\n");
    kill(bg, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(run.wait(5s)));
    EXPECT_EQ(read_file(target), "kept\n");
    EXPECT_TRUE(fs::is_symlink(data));
}

// A stop signal to the started process while it waits for the background process (held up
// here by a delay that strace puts into the background process's setsid): the background
// process ends too, after putting the line back and removing the lock, and the started process
// ends by the signal. No logger stays behind.
TEST_F(DetachedRun, StopSignalDuringTheDetachEndsBothProcesses)
{
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace)";
    // Only so that the background process leaves no zombie: the test needs no wait for it.
    const subreaper handed_to_us;
    board_world w{{"--stream", "100"}};
    const termios before = settings_of(w.b.path());
    const std::string data = w.sb.work_dir() + "/data";
    run_options o =
        with_argv({strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=setsid", "-e",
                   "inject=setsid:delay_enter=3000000", METERD_BIN, "-fdata", "/dev/ttyUSB0"});
    o.timeout = 15s;
    process traced = w.sb.start(o);
    pid_t started = -1, background = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto run = children_of(traced.pid());
            if (run.size() != 1)
                return false;
            started = run[0];
            const auto forked = children_of(started);
            if (forked.size() != 1)
                return false;
            background = forked[0];
            return true;
        },
        5s));
    kill(started, SIGTERM);
    const result r = traced.wait();
    EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ": " << r.err;
    // The started process waited for the background process's end.
    EXPECT_NE(kill(background, 0), 0) << "a logger stayed behind";
    reap(background, 1s);
    EXPECT_TRUE(entries(w.sb.lock_dir()).empty());
    EXPECT_TRUE(same_settings(settings_of(w.b.path()), before));
    EXPECT_EQ(line_count(data), 0u);
}

// A stale lock file that this user may not remove (root's, in a sticky lock directory): said
// once, status 255 at once, the file left as it was.
TEST_F(StaleLock, ThatCannotBeRemovedEndsTheRunAtOnce)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can start a run as another user";
    sandbox sb;
    sb.link_dev("nothing", "/nonexistent");
    ASSERT_EQ(chmod(sb.lock_dir().c_str(), 01777), 0);
    const std::string record = std::to_string(dead_pid()) + " portcall \n";
    write_file(lock_of(sb), record);
    run_options o = with_argv(as_nobody({runnable_by_others(sb), "/dev/ttyUSB0", "q1"}));
    o.timeout = 20s;
    const auto start = std::chrono::steady_clock::now();
    const result r = sb.run(o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Lockfile is stale. Overriding it..\n"
                     "Lock file /var/lock/LCK..ttyUSB0 is stale but can't be removed: "
                     "Operation not permitted\n");
    EXPECT_EQ(read_file(lock_of(sb)), record);
}
