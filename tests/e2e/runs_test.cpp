// How runs end, seen from outside: a reader that goes away, and the signals that end a run.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;
using RunEnd = in_sandbox;
using test_support::entries;
using namespace std::chrono_literals;

namespace {

const std::regex logged_line{"[0-9]{4}-[0-9]{2}-[0-9]{2} [ 0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "UT=[0-9]+ ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+"};

// The lines of a text, without their newlines; a last line without one is kept as it is.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

// Makes this test process the one that orphaned descendants are handed to, so that the end of a
// detached run can be waited for; for the life of the object.
struct subreaper {
    subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits for `pid`, a descendant handed to this process; its wait status, or -1 after `limit`.
int reap(pid_t pid, std::chrono::milliseconds limit)
{
    int status = -1;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return ended ? status : -1;
}

// The process id in the lock record of /dev/ttyUSB0 (a detached run's background process).
pid_t lock_holder(const sandbox& sb)
{
    const std::string record = read_file(lock_of(sb));
    return record.empty() ? -1 : std::stoi(record);
}

} // namespace

// SIGPIPE is ignored: the run sees a write error, puts the line back, removes its lock and ends
// with status 1, without a message (the reader is gone; nobody asked for one).
TEST_F(RunEnd, ReaderThatGoesAwayEndsTheRunWithStatus1)
{
    const struct {
        const char* what;
        std::vector<std::string> argv;
    } cases[] = {
        {"query -loop", in_shell(R"({ "$@"; echo "status $?" >&2; } | head -n 1 >/dev/null)",
                                 {PORTCALL_BIN, "-loop", "/dev/ttyUSB0"})},
        // bash forks both sides of the pipe itself: meterd is the child of process 1.
        {"meterd in the foreground",
         {"/usr/bin/unshare", "--pid", "--fork", "/bin/bash", "-c",
          R"("$0" /dev/ttyUSB0 | head -n 1 >/dev/null; echo "status ${PIPESTATUS[0]}" >&2)",
          METERD_BIN}},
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
        EXPECT_EQ(r.err, "");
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
}

// The background process of meterd: no record line is cut, the line is put back, the lock goes,
// and the process ends by the signal. Without -f, SIGHUP ends it like the others.
TEST_F(RunEnd, SignalToADetachedLoggerEndsItCleanly)
{
    const subreaper handed_to_us;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        board_world w{{"--stream", "100"}};
        const termios before = settings_of(w.b.path());
        const std::string data = w.sb.work_dir() + "/data";
        run_options o =
            with_argv(in_shell("ulimit -c 0; exec \"$@\"", {METERD_BIN, "/dev/ttyUSB0"}));
        o.stdout_path = data;
        const result caller = w.sb.run(o);
        ASSERT_EQ(caller.status, 0) << caller.err;
        const pid_t bg = lock_holder(w.sb);
        ASSERT_GT(bg, 0);
        ASSERT_TRUE(wait_until([&] { return lines_of(read_file(data)).size() >= 5; }, 5s));
        kill(bg, sig);
        const int status = reap(bg, 5s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
        EXPECT_TRUE(same_settings(settings_of(w.b.path()), before)) << sig;
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty()) << sig;
        const std::string logged = read_file(data);
        EXPECT_TRUE(logged.ends_with('\n'));
        for (const auto& line : lines_of(logged))
            EXPECT_TRUE(std::regex_match(line, logged_line)) << line;
    }
}
