// portcall and meterd beside the programs people run on the same ports (Debian packages): a
// line held with flock by either side is refused by the other.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
