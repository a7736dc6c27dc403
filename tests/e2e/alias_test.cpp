// portcall with device aliases: /sys is the laptop machine's tree (an FTDI adapter with the
// serial A979L8FK whose node is ttyUSB0), /dev/ttyUSB0 is the simulated board, and the alias
// files lie in the sandbox's /etc/hwalias.d.
#include "sandbox.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

using namespace e2e;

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
    }
    result portcall(const std::vector<std::string> &args) const
    {
        run_options o;
        o.argv = {PORTCALL_BIN};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return sb.run(o);
    }
};

TEST(AliasQuery, DeviceArgumentResolvedOnce)
{
    E2E_REQUIRE_SANDBOX();
    const std::string long_path = "/dev/" + by_id;
    ASSERT_GT(long_path.size(), 63u);
    const struct {
        std::vector<std::string> args;
        int status;
        const char *out, *err, *board_input;
    } cases[] = {
        {{"/dev/sensor1", "q1"}, 0, "OK", "", "q1\r"},
        // Written without /dev/: still the node under /dev, not ./ttyUSB0 (a plain file here).
        {{"sensor1", "q1"}, 0, "OK", "", "q1\r"},
        // A path longer than 63 characters is opened whole.
        {{long_path, "q1"}, 0, "OK", "", "q1\r"},
        // No alias: a relative path is opened relative to the working directory.
        {{"board", "q1"}, 0, "OK", "", "q1\r"},
        {{"ttyUSB0", "q1"},
         255,
         "",
         "Couldn't get term attributes: Inappropriate ioctl for device\n",
         ""},
        // An alias that resolves to nothing is opened as written.
        {{"gone", "q1"},
         255,
         "",
         "bad terminal device, try another: No such file or directory\n",
         ""},
    };
    for (const auto &c : cases) {
        alias_world w;
        write_file(w.sb.work_dir() + "/ttyUSB0", "not a device\n");
        ASSERT_EQ(::symlink(w.b.path().c_str(), (w.sb.work_dir() + "/board").c_str()), 0);
        const result r = w.portcall(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(w.b.input(), c.board_input) << c.args[0];
    }
}

} // namespace
