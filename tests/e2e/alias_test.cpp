// portcall with device aliases: /sys is the laptop machine's tree (an FTDI adapter with the
// serial A979L8FK whose node is ttyUSB0), /dev/ttyUSB0 is the simulated board, and the alias
// files lie in the sandbox's /etc/hwalias.d.
#include "sandbox.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;
using AliasQuery = in_sandbox;
using test_support::dead_pid;
using test_support::entries;

namespace {

const std::vector<std::string> reply_ok = {"--reply", "4f 4b 1a"}; // "OK", then 0x1A

const std::string by_id =
    "serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";

// A sandbox that sees the laptop machine in /sys, the board as /dev/ttyUSB0 and under a long
// /dev/serial/by-id/ name, and an alias sensor1 for the adapter.
struct alias_world {
    sandbox sb;
    board b{sb, reply_ok};
    alias_world()
    {
        const std::string error = fixtures::build_tree_from_file(
            fixtures::fixture_path("laptop-ftdi-cdc.manifest"), sb.root() + "/sys");
        if (!error.empty())
            throw std::runtime_error(error);
        sb.use_sys(sb.root() + "/sys");
        sb.link_dev("ttyUSB0", b.path());
        sb.link_dev(by_id, b.path());
        write_file(sb.alias_dir() + "/sensor1.conf",
                   "idVendor=0403\nserial=A979L8FK\ndev=ttyUSB*\n");
        write_file(sb.alias_dir() + "/gone.conf", "serial=NOTHERE\n");
        write_file(sb.alias_dir() + "/arduino.conf", "serial=75533343136351712150\n");
        // Neither a FIFO without a writer nor a terminal (the board's own) at an alias path
        // may make a run wait.
        if (::mkfifo((sb.alias_dir() + "/fifo.conf").c_str(), 0644) != 0 ||
            ::symlink(b.path().c_str(), (sb.alias_dir() + "/term.conf").c_str()) != 0)
            throw std::runtime_error("cannot make the FIFO or the terminal link");
    }
    result portcall(const std::vector<std::string>& args) const
    {
        run_options o;
        o.argv = {PORTCALL_BIN};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return sb.run(o);
    }
};

const char stale[] = "Lockfile is stale. Overriding it..\n";
const char no_file[] = "bad terminal device, try another: No such file or directory\n";

std::string unresolved(const std::string& name)
{
    return "Alias " + name + " (/etc/hwalias.d/" + name +
           ".conf) resolves to no device; try: hwalias show " + name + "\n";
}

std::string unreadable(const std::string& name)
{
    return "Alias " + name + ": /etc/hwalias.d/" + name +
           ".conf is empty or cannot be read; try: hwalias show " + name + "\n";
}

TEST_F(AliasQuery, DeviceArgumentResolvedOnceForLockAndOpen)
{
    const std::string long_path = "/dev/" + by_id;
    ASSERT_GT(long_path.size(), 63u);
    const std::string long_missing = long_path.substr(0, long_path.size() - 1) + "9";
    const struct {
        std::vector<std::string> args;
        bool stale_lock; // a lock file of an ended process stands at LCK..ttyUSB0
        int status;
        std::string out, err, board_input;
        std::set<std::string> locks_left; // every end removes the run's own lock file
    } cases[] = {
        {{"/dev/sensor1", "q1"}, false, 0, "OK", "", "q1\r", {}},
        // The lock is the node's, not the alias's: LCK..ttyUSB0 is found (stale) and replaced.
        {{"/dev/sensor1", "q1"}, true, 0, "OK", stale, "q1\r", {}},
        // Written without /dev/: still the node under /dev, not ./ttyUSB0 (a plain file here).
        {{"sensor1", "q1"}, true, 0, "OK", stale, "q1\r", {}},
        // Nodes that the alias finds but /dev lacks: the lock is named after the node.
        {{"/dev/arduino", "q1"}, false, 255, "", no_file, "", {}},
        {{"arduino", "q1"}, false, 255, "", no_file, "", {}},
        // Paths longer than 63 characters are locked and opened whole.
        {{long_path, "q1"}, false, 0, "OK", "", "q1\r", {}},
        {{long_missing, "q1"}, false, 255, "", no_file, "", {}},
        // No alias: a relative path is opened relative to the working directory.
        {{"board", "q1"}, false, 0, "OK", "", "q1\r", {}},
        {{"ttyUSB0", "q1"},
         false,
         255,
         "",
         "Couldn't get term attributes: Inappropriate ioctl for device\n",
         "",
         {}},
        // An alias that resolves to nothing is opened as written, after a hint.
        {{"gone", "q1"}, false, 255, "", unresolved("gone") + no_file, "", {}},
        {{"/dev/fifo", "q1"}, false, 255, "", unreadable("fifo") + no_file, "", {}},
        {{"/dev/term", "q1"}, false, 255, "", unreadable("term") + no_file, "", {}},
    };
    for (const auto& c : cases) {
        alias_world w;
        write_file(w.sb.work_dir() + "/ttyUSB0", "not a device\n");
        ASSERT_EQ(::symlink(w.b.path().c_str(), (w.sb.work_dir() + "/board").c_str()), 0);
        if (c.stale_lock)
            write_file(w.sb.lock_dir() + "/LCK..ttyUSB0", std::to_string(dead_pid()) + "\n");
        const result r = w.portcall(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(w.b.input(), c.board_input) << c.args[0];
        EXPECT_EQ(entries(w.sb.lock_dir()), c.locks_left) << c.args[0];
    }
}

// A CP2102N's interface holds its tty and its driver's GPIO chip: the dev line decides which
// node portcall locks and opens, and a GPIO chip is no line.
TEST_F(AliasQuery, CompositeAdapterReachedThroughItsDevLine)
{
    const std::string selectors = "idVendor=10c4\nserial=a4b2c7e1f0d3ea11b5e2c1a7d9f31c62\n";
    const struct {
        const char* dev_line;
        int status;
        std::string out, err, board_input, stale_lock;
    } cases[] = {
        {"dev=ttyUSB*\n", 0, "OK", stale, "q1\r", "LCK..ttyUSB3"},
        {"dev=gpiochip*\n", 255, "",
         std::string(stale) + "Couldn't get term attributes: Inappropriate ioctl for device\n", "",
         "LCK..gpiochip4"},
    };
    for (const auto& c : cases) {
        sandbox sb;
        board b{sb, reply_ok};
        ASSERT_EQ(fixtures::build_tree_from_file(fixtures::fixture_path("cp2102n-gpio.manifest"),
                                                 sb.root() + "/sys"),
                  "");
        sb.use_sys(sb.root() + "/sys");
        sb.link_dev("ttyUSB3", b.path());
        sb.link_dev("gpiochip4", "/dev/null"); // a character device that is no terminal
        write_file(sb.alias_dir() + "/gps.conf", selectors + c.dev_line);
        // The lock is the chosen node's: a stale one of it is found and replaced.
        write_file(sb.lock_dir() + "/" + c.stale_lock, std::to_string(dead_pid()) + "\n");
        run_options o;
        o.argv = {PORTCALL_BIN, "/dev/gps", "q1"};
        const result r = sb.run(o);
        EXPECT_EQ(r.status, c.status) << c.dev_line;
        EXPECT_EQ(r.out, c.out) << c.dev_line;
        EXPECT_EQ(r.err, c.err) << c.dev_line;
        EXPECT_EQ(b.input(), c.board_input) << c.dev_line;
        EXPECT_EQ(entries(sb.lock_dir()), std::set<std::string>{}) << c.dev_line;
    }
}

} // namespace
