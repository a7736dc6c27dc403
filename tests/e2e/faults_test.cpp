// Faults from outside the run: the adapter unplugged (the board's side of the line closed), a
// full disk under the data file, a reader that stops reading. Each run ends as the man page
// says, with whole lines in its output, its lock removed and, where the line is still there,
// its settings put back.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace e2e;
using Unplug = in_sandbox;
using FullDisk = in_sandbox;
using StuckReader = in_sandbox;
using test_support::entries;
using namespace std::chrono_literals;

namespace {

const std::regex logged_line{"[0-9]{4}-[0-9]{2}-[0-9]{2} [ 0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "UT=[0-9]+ ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+"};

} // namespace

// An unplug hangs the line up, and its settings can no longer be put back: that is the end of
// the line, not a failure. The logger (in the foreground, as the child of process 1) ends with
// 0 and says so; the lock goes.
TEST_F(Unplug, LoggerEndsWithStatus0)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "20"}};
    const std::string data = w.sb.work_dir() + "/data";
    run_options o = with_argv(in_pid_namespace(
        {"/bin/sh", "-c", "\"$0\" -fdata /dev/ttyUSB0; echo \"status $?\"", METERD_BIN}));
    o.timeout = 20s;
    process run = w.sb.start(o);
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(data)).size() >= 3; }, 5s));
    w.b.stop();
    const result r = run.wait();
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_EQ(r.err, "Line /dev/ttyUSB0 hung up\n");
    EXPECT_TRUE(entries(w.sb.lock_dir()).empty());
    for (const auto& line : lines_of(read_file(data)))
        EXPECT_TRUE(std::regex_match(line, logged_line)) << printable(line);
}

// A query whose board goes away before its reply ends as one without a reply; with -loop, an
// unplug after records is the normal end.
TEST_F(Unplug, QueryEndsAsWithoutAReplyOrWithItsRecords)
{
    const struct {
        const char* what;
        std::vector<std::string> board, options;
        std::size_t records_first;
        int status;
        std::string err;
    } cases[] = {
        {"no reply yet", {"--delay", "60000"}, {}, 0, 3, "No reply from /dev/ttyUSB0\n"},
        {"-loop, no record yet",
         {"--delay", "60000"},
         {"-loop"},
         0,
         3,
         "No reply from /dev/ttyUSB0\n"},
        {"-loop after records", {"--stream", "20"}, {"-loop"}, 3, 0, ""},
    };
    for (const auto& c : cases) {
        board_world w{c.board};
        std::vector<std::string> argv = {PORTCALL_BIN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"/dev/ttyUSB0", "q1"});
        run_options o = with_argv(argv);
        o.timeout = 20s;
        process run = w.sb.start(o);
        ASSERT_TRUE(wait_until([&] { return w.b.input() == "q1\r"; }, 5s)) << c.what;
        for (std::size_t i = 0; i < c.records_first; ++i)
            ASSERT_FALSE(run.read_line(5s).empty()) << c.what;
        w.b.stop();
        const result r = run.wait();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << c.what;
    }
}

// A small file system fills up while a detached logger writes to it, then room comes back: the
// line that did not fit is cut off again, so every line of the file is whole, and the records
// from before the disk was full and from after it are there.
TEST_F(FullDisk, EveryLineOfTheDataFileStaysWhole)
{
    board_world w{{"--stream", "50"}};
    // In the sandbox's own mounts: a tmpfs of 64 kB, the logger writing to it, a filler file
    // that takes the rest of it until the data file has filled its last page and stopped
    // growing, then the logger ended by SIGTERM.
    const char script[] = R"sh(
set -e
mkdir small
mount -t tmpfs -o size=64k tmpfs small
"$1" -fsmall/data /dev/ttyUSB0
lines() { wc -l < small/data; }
wait_for() { i=0; until [ "$(lines)" -ge "$1" ]; do i=$((i + 1)); [ $i -lt 200 ]; sleep 0.05; done; }
wait_for 20
yes filler | head -c 1048576 > small/filler 2>/dev/null || true
size() { stat -c %s small/data; }
i=0; was=-1; until [ "$(size)" -eq "$was" ]; do was=$(size); i=$((i + 1)); [ $i -lt 50 ]; sleep 0.3; done
rm small/filler
wait_for $(($(lines) + 20))
read pid rest < /var/lock/LCK..ttyUSB0
kill "$(expr "$pid" + 0)"
i=0; while [ -e /var/lock/LCK..ttyUSB0 ]; do i=$((i + 1)); [ $i -lt 100 ]; sleep 0.05; done
cat small/data
)sh";
    run_options o = with_argv(in_shell(script, {METERD_BIN}));
    o.timeout = 30s;
    const result r = w.sb.run(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with('\n'));
    const auto lines = lines_of(r.out);
    EXPECT_GE(lines.size(), 40u);
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, logged_line)) << printable(line);
    EXPECT_TRUE(entries(w.sb.lock_dir()).empty());
}

// Records of 10 kB to a pipe whose reader never reads: a line is stuck half-written when
// SIGTERM comes. It gets about a second to finish, then the run ends by the signal, with the
// line's settings put back and its lock removed.
TEST_F(StuckReader, StopSignalEndsTheRunWithinSeconds)
{
    std::string reply;
    for (int i = 0; i < 10000; ++i)
        reply += "41";
    reply += "1a";
    board_world w{{"--reply", reply}};
    const termios before = settings_of(w.b.path());
    const std::string sleeper = w.sb.work_dir() + "/sleeper";
    std::vector<std::string> argv = {PORTCALL_BIN, "-loop", "/dev/ttyUSB0"};
    for (int i = 0; i < 10; ++i)
        argv.push_back("w");
    run_options o = with_argv(in_shell("mkfifo pipe; sleep 60 <pipe >/dev/null 2>&1 & "
                                       "echo $! >sleeper; exec \"$@\" >pipe",
                                       argv));
    o.timeout = 20s;
    process run = w.sb.start(o);
    ASSERT_TRUE(wait_until([&] { return w.b.input().size() == 20; }, 5s));
    std::this_thread::sleep_for(1s); // six lines fill the pipe, the seventh is stuck in it
    const auto start = std::chrono::steady_clock::now();
    run.kill(SIGTERM);
    const result r = run.wait();
    const auto took = std::chrono::steady_clock::now() - start;
    kill(std::stoi(read_file(sleeper)), SIGKILL);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(same_settings(settings_of(w.b.path()), before));
    EXPECT_TRUE(entries(w.sb.lock_dir()).empty());
}
