// Lock files, the output file and the detach, seen from outside: the real programs in a sandbox
// whose /var/lock is a temporary directory.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;
using LockFile = in_sandbox;
using OutputFile = in_sandbox;
using Detach = in_sandbox;
using Concurrency = in_sandbox;
using test_support::dead_pid;
using test_support::entries;
namespace fs = std::filesystem;

namespace {

const std::regex record_line{"ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+\n"};
const std::regex lock_record_form{"[0-9]{5,} portcall \n"};
const char locked[] = "Device /dev/ttyUSB0 is locked.\n";
const char stale[] = "Lockfile is stale. Overriding it..\n";

// The record a run with process id `pid` writes into its lock file.
std::string lock_record_of(pid_t pid)
{
    char record[32];
    std::snprintf(record, sizeof record, "%05d portcall \n", static_cast<int>(pid));
    return record;
}

std::string binary_id(std::int32_t id)
{
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

dev_t rdev_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_rdev : dev_t(-1);
}

// A sandbox whose /dev holds no serial device at all: every device argument fails to open.
struct no_devices : sandbox {
    no_devices() { link_dev("nothing", "/nonexistent"); }
};

bool is_root()
{
    return getuid() == 0;
}

} // namespace

// The lock file is named after the device path and holds the run's record, with mode 0644
// whatever the caller's umask, while the run lasts; the end of the run removes it.
TEST_F(LockFile, NameRecordAndModeWhileTheRunLasts)
{
    sandbox sb;
    board b{sb, {"--delay", "500"}}; // the lock is held while the reply is awaited
    sb.link_dev("ttyUSB0", b.path());
    sb.link_dev("serial/by-id/abc", b.path());
    fs::create_directory(sb.root() + "/links");
    fs::create_symlink(b.path(), sb.root() + "/links/ttyS1");
    fs::create_symlink(b.path(), sb.work_dir() + "/ttyS0");
    const struct {
        std::string device, lock;
    } cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/serial/by-id/abc", "LCK..serial_by-id_abc"},
        {"ttyS0", "LCK..ttyS0"},
        {sb.root() + "/links/ttyS1", "LCK..ttyS1"},
    };
    for (const auto& c : cases) {
        const std::size_t sent = b.input().size();
        process run =
            sb.start(with_argv(in_shell("umask 077; exec \"$@\"", {PORTCALL_BIN, c.device, "q1"})));
        ASSERT_TRUE(wait_until([&] { return b.input().size() > sent; }, std::chrono::seconds(5)));
        EXPECT_EQ(entries(sb.lock_dir()), std::set<std::string>{c.lock}) << c.device;
        const std::string path = sb.lock_dir() + "/" + c.lock;
        EXPECT_EQ(read_file(path), lock_record_of(run.pid())) << c.device;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.device;
        const result r = run.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, record_line)) << r.out;
        EXPECT_TRUE(entries(sb.lock_dir()).empty()) << c.device;
    }

    // Started as meterd the record says portcall all the same; it names the background
    // process, which removes the file when the line goes away.
    const result caller = sb.run(with_argv({METERD_BIN, "-fdata", "/dev/ttyUSB0"}));
    EXPECT_EQ(caller.status, 0) << caller.err;
    const std::string record = read_file(lock_of(sb));
    EXPECT_TRUE(std::regex_match(record, lock_record_form)) << record;
    b.stop();
    EXPECT_TRUE(
        wait_until([&] { return entries(sb.lock_dir()).empty(); }, std::chrono::seconds(5)));
}

// Every end of a run that took the lock removes it, also the ends by an error: a mistyped or
// missing device, a device that is no terminal. The next run then meets no stale lock.
TEST_F(LockFile, ErrorExitsRemoveTheirLock)
{
    sandbox sb;
    const struct {
        std::string device, err;
    } cases[] = {
        {"/dev/ttyUSB9", "bad terminal device, try another: No such file or directory\n"},
        {"/dev/null", "Couldn't get term attributes: Inappropriate ioctl for device\n"},
    };
    for (const auto& c : cases) {
        for (int run = 0; run < 2; ++run) { // the second run finds nothing left behind
            const result r = sb.run(with_argv({PORTCALL_BIN, c.device, "q1"}));
            EXPECT_EQ(r.status, 255) << c.device;
            EXPECT_EQ(r.err, c.err) << c.device;
            EXPECT_TRUE(entries(sb.lock_dir()).empty()) << c.device;
        }
    }
}

TEST_F(LockFile, StaleLockIsReplacedAfterAPause)
{
    const pid_t dead = dead_pid();
    for (const std::string& bytes : {std::to_string(dead) + " portcall \n", binary_id(dead),
                                     std::string("123\n")}) { // four bytes: a binary id
        sandbox sb;
        board b{sb};
        sb.link_dev("ttyUSB0", b.path());
        write_file(lock_of(sb), bytes);
        const auto start = std::chrono::steady_clock::now();
        const result r = sb.run(with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"}));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, stale);
        EXPECT_TRUE(std::regex_match(r.out, record_line)) << r.out;
        EXPECT_TRUE(entries(sb.lock_dir()).empty()); // replaced by the run's own, then removed
    }
}

// Six attempts a second apart, then the message and status 255; the file is left as it was.
TEST_F(LockFile, LockedDeviceEndsTheRunAfterSixAttempts)
{
    char aligned[16];
    std::snprintf(aligned, sizeof aligned, "%10d\n", getpid());
    const struct {
        const char* what;
        std::string bytes;
        bool other_user;
    } cases[] = {
        {"empty file", "", false},
        {"no number", "portcall\n", false},
        {"id 0", "0\n", false},
        {"live process, right-aligned text", aligned, false},
        {"live process, binary", binary_id(getpid()), false},
        {"live process of another user", std::to_string(getpid()) + " other\n", true},
    };
    std::vector<std::unique_ptr<no_devices>> boxes;
    std::vector<process> runs;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<no_devices>());
        write_file(lock_of(*boxes.back()), c.bytes);
        std::vector<std::string> argv = {PORTCALL_BIN, "/dev/ttyUSB0", "q1"};
        if (c.other_user)
            argv = as_nobody({runnable_by_others(*boxes.back()), "/dev/ttyUSB0", "q1"});
        run_options o = with_argv(argv);
        o.timeout = std::chrono::seconds(20);
        runs.push_back(boxes.back()->start(o));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        if (c.other_user && !is_root())
            continue; // only root can start a run as another user
        const result r = runs[i].wait();
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.err, locked) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(read_file(lock_of(*boxes[i])), c.bytes) << c.what;
    }
}

TEST_F(LockFile, MissingLockDirectoryEndsTheRunAtOnce)
{
    no_devices sb;
    // A tmpfs over /var takes /var/lock away. Where the program itself lies under /var (a clone
    // in /var/tmp), its directory, opened before, is bound back in.
    const result r = sb.run(with_argv(in_shell(
        R"(exec 3<"${1%/*}" && mount -t tmpfs none /var && { [ -e "$1" ] || { mkdir -p "${1%/*}" &&)"
        R"( mount --no-canonicalize --bind /proc/self/fd/3 "${1%/*}"; }; } && exec "$@" 3<&-)",
        {PORTCALL_BIN, "/dev/ttyUSB0", "q1"})));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Lock directory /var/lock does not exist\n");
}

TEST_F(LockFile, NormalEndRemovesTheLock)
{
    sandbox sb;
    board b(sb);
    sb.link_dev("ttyUSB0", b.path());
    const result r = sb.run(with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, record_line)) << r.out;
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
}

// A file at the lock path that this user cannot read still means the device is in use; a lock
// directory that refuses the create lets the run go on without a lock file.
TEST_F(LockFile, UnreadableLockBlocksAndUnwritableDirectoryDoesNot)
{
    if (!is_root())
        GTEST_SKIP() << "only root can start a run as another user";
    sandbox sb;
    board b(sb);
    sb.link_dev("ttyUSB0", b.path());
    chmod(b.path().c_str(), 0666);

    write_file(lock_of(sb), std::to_string(getpid()) + " other \n");
    chmod(lock_of(sb).c_str(), 0);
    run_options o = with_argv(as_nobody({runnable_by_others(sb), "/dev/ttyUSB0", "q1"}));
    const result blocked = sb.run(o);
    EXPECT_EQ(blocked.status, 255);
    EXPECT_EQ(blocked.err, locked);
    EXPECT_TRUE(fs::exists(lock_of(sb)));
    EXPECT_EQ(b.input(), "");

    fs::remove(lock_of(sb));
    chmod(sb.lock_dir().c_str(), 0755);
    const result free_run = sb.run(o);
    EXPECT_EQ(free_run.status, 0) << free_run.err;
    EXPECT_TRUE(std::regex_match(free_run.out, record_line)) << free_run.out;
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
}

TEST_F(OutputFile, AppendedRelativeAndFound)
{
    sandbox sb;
    board b(sb);
    sb.link_dev("ttyUSB0", b.path());

    const struct {
        const char *arg, *message;
    } failures[] = {{"-f", "Failed to open ''\n"},
                    {"-f/no/such/dir/data", "Failed to open '/no/such/dir/data'\n"}};
    for (const auto& f : failures) {
        const result r = sb.run(with_argv({PORTCALL_BIN, f.arg, "/dev/ttyUSB0", "q1"}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, f.message);
    }
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
    EXPECT_EQ(b.input(), "");

    // Existing contents stay; the record line is added at the end.
    write_file(sb.work_dir() + "/old.dat", "old line\n");
    const result appended = sb.run(with_argv({PORTCALL_BIN, "-fold.dat", "/dev/ttyUSB0", "q1"}));
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(appended.out, "");
    const std::string old = read_file(sb.work_dir() + "/old.dat");
    EXPECT_EQ(old.rfind("old line\n", 0), 0u);
    EXPECT_TRUE(std::regex_match(old.substr(9), record_line)) << old;

    // Created under the caller's umask, also when the program starts with standard output
    // closed (the file is then opened as descriptor 1 itself).
    const result closed = sb.run(with_argv(in_shell(
        "umask 027; exec >&-; exec \"$@\"", {PORTCALL_BIN, "-fnew.dat", "/dev/ttyUSB0", "q1"})));
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_TRUE(std::regex_match(read_file(sb.work_dir() + "/new.dat"), record_line));
    struct stat st {};
    ASSERT_EQ(stat((sb.work_dir() + "/new.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Without -f and with standard output closed, the line does not take descriptor 1: the
    // reply is not written back to the board, and the run says it could not write it.
    const std::string before = b.input();
    const result no_stdout =
        sb.run(with_argv(in_shell("exec >&-; exec \"$@\"", {PORTCALL_BIN, "/dev/ttyUSB0", "q1"})));
    EXPECT_EQ(no_stdout.status, 1);
    EXPECT_EQ(no_stdout.err, "Couldn't write record line: Bad file descriptor\n");
    EXPECT_EQ(b.input().substr(before.size()), "q1\r");
}

// The caller gets 0 at once; the background process holds the lock under its own id, in a
// session of its own, with /dev/null on 0 and 2, umask 027 and working directory /.
TEST_F(Detach, BackgroundProcessHoldsTheLockUnderItsOwnId)
{
    sandbox sb;
    board b(sb, {"--delay", "10000"});
    sb.link_dev("ttyUSB0", b.path());
    process caller = sb.start(with_argv({PORTCALL_BIN, "-b", "-fbg.dat", "/dev/ttyUSB0", "q1"}));
    const pid_t caller_pid = caller.pid();
    const result r = caller.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::string record = read_file(lock_of(sb));
    ASSERT_TRUE(std::regex_match(record, lock_record_form)) << record;
    const int bg = std::stoi(record);
    EXPECT_NE(bg, caller_pid);
    const std::string proc = "/proc/" + std::to_string(bg);
    ASSERT_EQ(kill(bg, 0), 0) << "the record must name a live process";
    // The caller may return before the background process has finished settling; the change
    // of directory is its last step.
    const auto settle_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fs::read_symlink(proc + "/cwd") != "/" && std::chrono::steady_clock::now() < settle_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(getsid(bg), bg);
    EXPECT_EQ(rdev_of(proc + "/fd/0"), rdev_of("/dev/null"));
    EXPECT_EQ(rdev_of(proc + "/fd/2"), rdev_of("/dev/null"));
    EXPECT_TRUE(fs::equivalent(proc + "/fd/1", sb.work_dir() + "/bg.dat"));
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
    std::size_t open_fds = 0, line_fds = 0;
    for (const auto& e : fs::directory_iterator(proc + "/fd")) {
        ++open_fds;
        line_fds += rdev_of(e.path()) == rdev_of(b.path());
    }
    EXPECT_EQ(open_fds, 4u); // 0, 1, 2 and the line
    EXPECT_EQ(line_fds, 1u);
    EXPECT_NE(read_file(proc + "/status").find("\nUmask:\t0027\n"), std::string::npos);

    // Another run meanwhile finds the lock in use, not stale.
    run_options second = with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q2"});
    second.timeout = std::chrono::seconds(20);
    const result other = sb.run(second);
    EXPECT_EQ(other.status, 255);
    EXPECT_EQ(other.err, locked);

    EXPECT_TRUE(wait_until([&] { return !fs::exists(lock_of(sb)); }, std::chrono::seconds(15)));
    EXPECT_TRUE(std::regex_match(read_file(sb.work_dir() + "/bg.dat"), record_line));
    EXPECT_EQ(b.input(), "q1\r");
}

// Started by process 1 (here of a new PID namespace, as under an init system), a detaching run
// goes on in the same process: its exit status is that of the whole run.
TEST_F(Detach, UnderProcessOneTheRunStaysInTheForeground)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    board b(sb);
    sb.link_dev("ttyUSB0", b.path());
    const result query = sb.run(with_argv(in_pid_namespace(
        {"/bin/sh", "-c", "\"$0\" -b -fq.dat /dev/ttyUSB0 q1; echo \"status $?\"; cat q.dat",
         PORTCALL_BIN})));
    EXPECT_EQ(query.err, "");
    ASSERT_EQ(query.out.rfind("status 0\n", 0), 0u) << query.out;
    EXPECT_TRUE(std::regex_match(query.out.substr(9), record_line)) << query.out;
    EXPECT_TRUE(entries(sb.lock_dir()).empty());

    sandbox logger_sb;
    board stream(logger_sb, {"--stream", "20", "--records", "40", "--vtime", "5"});
    logger_sb.link_dev("ttyUSB0", stream.path());
    run_options o = with_argv(in_pid_namespace(
        {"/bin/sh", "-c", "\"$0\" -fm.dat /dev/ttyUSB0; echo \"status $?\"", METERD_BIN}));
    o.timeout = std::chrono::seconds(20);
    const result logged = logger_sb.run(o);
    // The board's VMIN 0 and VTIME 5 are a quiet limit set on purpose: it ends the logger.
    EXPECT_EQ(logged.out, "status 3\n") << logged.err;
    EXPECT_EQ(logged.err, "No data from /dev/ttyUSB0 for 0.5 s (the line's VTIME)\n");
    const std::string data = read_file(logger_sb.work_dir() + "/m.dat");
    EXPECT_FALSE(data.empty());
    const std::regex logged_line{"[0-9]{4}-[0-9]{2}-[0-9]{2} [ 0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "UT=[0-9]+ ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+"};
    for (std::size_t at = 0, end; (end = data.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_TRUE(std::regex_match(data.substr(at, end - at), logged_line)) << printable(data);
    EXPECT_TRUE(entries(logger_sb.lock_dir()).empty());
}

// Eight queries at once on one board: the board never sees two sessions overlap, and each run
// gets its reply or gives up with the locked message.
TEST_F(Concurrency, EightQueriesNeverShareTheLine)
{
    sandbox sb;
    board b(sb, {"--delay", "300"});
    sb.link_dev("ttyUSB0", b.path());
    std::vector<process> runs;
    run_options o = with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"});
    o.timeout = std::chrono::seconds(20);
    for (int i = 0; i < 8; ++i)
        runs.push_back(sb.start(o));
    int replies = 0;
    for (auto& p : runs) {
        const result r = p.wait();
        if (r.status == 0) {
            ++replies;
            EXPECT_TRUE(std::regex_match(r.out, record_line)) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, locked);
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_GT(replies, 0);
    EXPECT_EQ(b.stop(), "simboard: words=" + std::to_string(replies) +
                            " replies=" + std::to_string(replies) + " records=0 overlaps=0\n");
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
}

// Record lines that cannot be written: a background process keeps logging (nobody would see an
// error), a run in the foreground, also one started by process 1, ends with status 1.
TEST_F(Detach, WriteErrorsEndOnlyAForegroundRun)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    board b(sb, {"--stream", "10", "--vtime", "5"});
    sb.link_dev("ttyUSB0", b.path());

    const result fg = sb.run(with_argv(in_pid_namespace(
        {"/bin/sh", "-c", "\"$0\" -f/dev/full /dev/ttyUSB0; echo \"status $?\"", METERD_BIN})));
    EXPECT_EQ(fg.out, "status 1\n");
    EXPECT_EQ(fg.err, "Couldn't write record line: No space left on device\n");
    EXPECT_TRUE(entries(sb.lock_dir()).empty());

    const result bg = sb.run(with_argv({METERD_BIN, "-f/dev/full", "/dev/ttyUSB0"}));
    EXPECT_EQ(bg.status, 0);
    // Records arrive ten a second; a run that stopped at the first one would be gone by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string record = read_file(lock_of(sb));
    ASSERT_TRUE(std::regex_match(record, lock_record_form)) << record;
    EXPECT_EQ(kill(std::stoi(record), 0), 0);
    b.stop(); // the line goes away and the background process ends
}
