// portcall and meterd beside the programs people run on the same ports (Debian packages): a
// line held with flock by either side is refused by the other, and whatever settings those
// programs leave on the line, a query gets its reply and a logger logs, and the settings found
// are the settings left.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

using namespace e2e;
using Interop = in_sandbox;
using test_support::entries;
using namespace std::chrono_literals;

namespace {

const char locked[] = "Device /dev/ttyUSB0 is locked.\n";

// pyserial with exclusive=True, as scripts open a port: it holds the port with flock and says
// "held", or says why it was refused and ends with status 1.
std::vector<std::string> pyserial_exclusive()
{
    static const char program[] = R"(
import sys, time, serial
try:
    port = serial.Serial(sys.argv[1], exclusive=True)
except serial.SerialException as e:
    print("refused:", e, flush=True)
    sys.exit(1)
print("held", flush=True)
time.sleep(60)
)";
    return {"/usr/bin/python3", "-c", program, "/dev/ttyUSB0"};
}

// picocom in a terminal of its own (script(1) gives it one; without a terminal on standard
// input it ends at once). It prints "Terminal ready" once it holds the port.
std::vector<std::string> picocom_in_a_terminal()
{
    return {"/usr/bin/script", "-qec", "picocom --noreset /dev/ttyUSB0", "/dev/null"};
}

// Reads lines of `p` until one holds `text`; false when none does within ten seconds.
bool says(process& p, const std::string& text)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end)
        if (p.read_line(1s).find(text) != std::string::npos)
            return true;
    return false;
}

// A query that waits for its reply (the board answers after a minute) until it is ended.
const std::vector<std::string> slow_board = {"--delay", "60000"};

// The other program holds the line: portcall is refused it. Then portcall, and meterd, hold the
// line: the other program is refused it.
void check_both_ways(const std::vector<std::string>& other, const std::string& holding,
                     const std::string& refusal)
{
    {
        board_world w{slow_board};
        process holder = w.sb.start(with_argv(other));
        ASSERT_TRUE(says(holder, holding));
        run_options o = with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"});
        o.timeout = 20s;
        const result r = w.sb.run(o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, locked);
        // Nothing of portcall's reached the board (picocom passes on what its terminal sends).
        EXPECT_EQ(w.b.input().find("q1"), std::string::npos);
        EXPECT_TRUE(entries(w.sb.lock_dir()).empty());
        holder.kill(SIGTERM);
        holder.wait();
    }
    {
        board_world w{slow_board};
        process query = w.sb.start(with_argv({PORTCALL_BIN, "/dev/ttyUSB0", "q1"}));
        ASSERT_TRUE(wait_until([&] { return w.b.input() == "q1\r"; }, 5s));
        const result refused = w.sb.run(with_argv(other));
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.out.find(refusal), std::string::npos) << refused.out << refused.err;
        query.kill(SIGTERM);
        query.wait();
    }
    {
        // A detached logger.
        board_world w{slow_board};
        ASSERT_EQ(w.sb.run(with_argv({METERD_BIN, "-fdata", "/dev/ttyUSB0"})).status, 0);
        const result refused = w.sb.run(with_argv(other));
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.out.find(refusal), std::string::npos) << refused.out << refused.err;
        kill(std::stoi(read_file(lock_of(w.sb))), SIGTERM);
        EXPECT_TRUE(wait_until([&] { return entries(w.sb.lock_dir()).empty(); }, 5s));
    }
}

} // namespace

TEST_F(Interop, PyserialExclusiveAndPortcallKeepOffEachOther)
{
    check_both_ways(pyserial_exclusive(), "held", "refused: ");
}

TEST_F(Interop, PicocomAndPortcallKeepOffEachOther)
{
    if (getuid() != 0)
        GTEST_SKIP() << "picocom needs a pseudo-terminal of its own, which only root can make "
                        "in the sandbox (the devpts instance's ptmx has mode 000)";
    check_both_ways(picocom_in_a_terminal(), "Terminal ready", "cannot lock /dev/ttyUSB0");
}

namespace {

std::vector<std::string> pyserial(const std::string& open_args)
{
    return {"/usr/bin/python3", "-c",
            "import sys, serial; serial.Serial(sys.argv[1], " + open_args + ").close()",
            "/dev/ttyUSB0"};
}

} // namespace

// What pyserial, picocom and stty leave on the line: pyserial (with or without a timeout) polls
// with select and leaves VMIN 0 and VTIME 0, which the driver keeps. A query still gets its
// reply and a logger logs records that come with quiet gaps between them; only a quiet limit
// set on purpose (`stty min 0 time 20`) ends the logger, as it says. Each run leaves the
// settings it found.
TEST_F(Interop, WhateverOthersLeftOnTheLineQueriesAndLoggersWork)
{
    if (!pid_namespace_or_skip())
        return;
    const std::regex record{"ID=1 T=[-0-9.]+ V_MCU=[0-9.]+"};
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::string logger_err; // how the logger ends: -t1, or the line's own quiet limit
        bool needs_root = false;
        const char* timeout = "-t1";
    } cases[] = {
        {"pyserial, defaults", pyserial("9600"), "No record from /dev/ttyUSB0 for 1 s\n"},
        {"pyserial, timeout", pyserial("9600, timeout=0.5"),
         "No record from /dev/ttyUSB0 for 1 s\n"},
        {"picocom",
         {"/usr/bin/script", "-qec", "picocom -q -X --noreset /dev/ttyUSB0", "/dev/null"},
         "No record from /dev/ttyUSB0 for 1 s\n",
         true},
        {"stty raw",
         {"/bin/stty", "-F", "/dev/ttyUSB0", "raw"},
         "No record from /dev/ttyUSB0 for 1 s\n"},
        {"stty min 0 time 0",
         {"/bin/stty", "-F", "/dev/ttyUSB0", "min", "0", "time", "0"},
         "No record from /dev/ttyUSB0 for 1 s\n"},
        {"stty min 0 time 20",
         {"/bin/stty", "-F", "/dev/ttyUSB0", "min", "0", "time", "20"},
         "No data from /dev/ttyUSB0 for 2.0 s (the line's VTIME)\n",
         false,
         "-t5"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && getuid() != 0)
            continue; // picocom needs a pseudo-terminal of its own (see above)
        {
            board_world w{{}};
            const result left = w.sb.run(with_argv(c.argv));
            ASSERT_EQ(left.status, 0) << c.what << left.out << left.err;
            const termios found = settings_of(w.b.path());
            const result r = w.sb.run(with_argv({PORTCALL_BIN, "-t5", "/dev/ttyUSB0", "q1"}));
            EXPECT_EQ(r.status, 0) << c.what << " " << r.err;
            EXPECT_TRUE(std::regex_match(r.out, std::regex("ID=1 T=[-0-9.]+ V_MCU=[0-9.]+\n")))
                << c.what << " " << r.out;
            EXPECT_TRUE(same_settings(settings_of(w.b.path()), found)) << c.what;
        }
        {
            // Four records a second for two seconds, then silence; the logger in the foreground
            // (the child of process 1, as under an init system) with -t1, or -t5 where the
            // line's quiet limit of two seconds is to end it.
            board_world w{{"--stream", "4", "--records", "8"}};
            const result left = w.sb.run(with_argv(c.argv));
            ASSERT_EQ(left.status, 0) << c.what << left.out << left.err;
            const termios found = settings_of(w.b.path());
            run_options o = with_argv(in_pid_namespace(
                {"/bin/sh", "-c", "\"$0\" \"$1\" -fdata /dev/ttyUSB0; echo \"status $?\"",
                 METERD_BIN, c.timeout}));
            o.timeout = 20s;
            const result r = w.sb.run(o);
            EXPECT_EQ(r.out, "status 3\n") << c.what;
            EXPECT_EQ(r.err, c.logger_err) << c.what;
            const auto lines = lines_of(read_file(w.sb.work_dir() + "/data"));
            EXPECT_GE(lines.size(), 3u) << c.what;
            for (const auto& line : lines)
                EXPECT_TRUE(std::regex_search(line, record)) << c.what << " " << printable(line);
            EXPECT_TRUE(same_settings(settings_of(w.b.path()), found)) << c.what;
        }
    }
}
