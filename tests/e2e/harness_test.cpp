// The sandbox itself: what the programs see in place of the host's paths, and the time limit.
#include "sandbox.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace e2e;
using Sandbox = in_sandbox;

// The command names host paths throughout, so each check on the sandbox's own directories shows
// that a path was redirected in both directions, for reading and for creating files.
TEST_F(Sandbox, TestDirectoriesStandInForHostPaths)
{
    sandbox sb;
    write_file(sb.alias_dir() + "/sensor1.conf", "serial=abc\n");
    run_options o;
    // The last cat has no argument and copies standard input, which is why fed ends the expected
    // output.
    o.argv = {"/bin/sh", "-c",
              "touch /var/lock/LCK..probe && cat /etc/hwalias.d/sensor1.conf && "
              "touch /etc/hwalias.d/made && echo $HOME && pwd && cat"};
    o.input = "fed\n";
    const result r = sb.run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "serial=abc\n" + sb.home_dir() + "\n" + sb.work_dir() + "\nfed\n");
    EXPECT_TRUE(std::filesystem::exists(sb.lock_dir() + "/LCK..probe"));
    EXPECT_TRUE(std::filesystem::exists(sb.alias_dir() + "/made"));
    // These two checks run in the test process, outside the sandbox, and need a host that has
    // neither path.
    EXPECT_FALSE(std::filesystem::exists("/var/lock/LCK..probe"));
    EXPECT_FALSE(std::filesystem::exists("/etc/hwalias.d"));
}

TEST_F(Sandbox, DeviceLinksAndSysRoot)
{
    sandbox sb;
    board b{sb};
    // The directory stays empty, so the count printed below is 0.
    std::filesystem::create_directories(sb.root() + "/sys/bus/usb/devices");
    sb.use_sys(sb.root() + "/sys");
    sb.link_dev("ttyUSB0", b.path());
    run_options o;
    o.argv = {PORTCALL_BIN, "/dev/ttyUSB0", "q1"};
    const result r = sb.run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID=1 T=21.2 V_MCU=3.30\n");
    o.argv = {"/bin/sh", "-c", "ls /sys/bus/usb/devices | wc -l; ls /dev"};
    EXPECT_EQ(sb.run(o).out, "0\nfull\nnull\nptmx\npts\nttyUSB0\n");
}

namespace {

result sleeper;

void run_sleeper_too_long()
{
    sandbox sb;
    run_options o;
    o.argv = {"/bin/sleep", "30"};
    // 200 ms against a sleep of 30 s: the limit is what ends the process.
    o.timeout = std::chrono::milliseconds(200);
    sleeper = sb.run(o);
}

} // namespace

TEST_F(Sandbox, ProcessPastItsTimeIsKilledAndFails)
{
    // The macro passes only when the call raises exactly one nonfatal failure containing this
    // text.
    EXPECT_NONFATAL_FAILURE(run_sleeper_too_long(), "timed out");
    EXPECT_TRUE(sleeper.timed_out);
    EXPECT_EQ(sleeper.signal, SIGKILL);
}
