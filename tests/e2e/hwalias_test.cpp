// The hwalias command on the fixture machines: /sys is a machine's tree, /dev holds its serial
// nodes (the simulated board behind each), and alias files are written to the sandbox's
// /etc/hwalias.d and home.
#include "sandbox.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#ifndef HWALIAS_BIN
#error "HWALIAS_BIN must name the built hwalias command"
#endif

using namespace e2e;
using HwaliasList = in_sandbox;
using HwaliasNew = in_sandbox;
using HwaliasShow = in_sandbox;
using HwaliasCheck = in_sandbox;
using HwaliasCommandLine = in_sandbox;
using HwaliasAdapters = in_sandbox;
using test_support::entries;

namespace {

// The tests expect portcall to print OK alone, so the final byte must not show up in its output.
const std::vector<std::string> reply_ok = {"--reply", "4f 4b 1a"}; // "OK", then 0x1A

// A sandbox that sees `manifest`'s machine in /sys and the board behind each of `nodes`.
struct machine_world {
    // Members are initialised in declaration order and destroyed in reverse. The board is built
    // from sb, so sb has to stay the first member: it exists before the board and outlives it.
    sandbox sb;
    board b{sb, reply_ok};
    // All the nodes named here lead to the one board, so a reply shows that some linked node was
    // opened, not which one. A node of the machine that is left out has no entry in /dev, and list
    // then marks it as not in /dev.
    machine_world(const char* manifest, const std::vector<std::string>& nodes)
    {
        // The builder reports by its return value: an empty string is success, anything else is
        // the error text.
        const std::string error =
            fixtures::build_tree_from_file(fixtures::fixture_path(manifest), sb.root() + "/sys");
        // A constructor cannot use the ASSERT macros, which return from the enclosing function.
        // The exception ends the test before it runs against a half-built tree.
        if (!error.empty())
            throw std::runtime_error(error);
        sb.use_sys(sb.root() + "/sys");
        for (const std::string& node : nodes)
            sb.link_dev(node, b.path());
    }
    result run(const char* program, const std::vector<std::string>& args) const
    {
        run_options o;
        o.argv = {program};
        // The arguments follow the program as separate argv entries, so a test can pass a blank or
        // a glob character without shell quoting.
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return sb.run(o);
    }
    result hwalias(const std::vector<std::string>& args) const { return run(HWALIAS_BIN, args); }
    result portcall(const std::vector<std::string>& args) const { return run(PORTCALL_BIN, args); }
    std::string alias_file(const std::string& name) const
    {
        // This reads the system alias directory from the test's side. Aliases in the home
        // directory are read by their full path instead.
        return read_file(sb.alias_dir() + "/" + name + ".conf");
    }
};

// The blocks of `list` output, one per device.
std::vector<std::string> blocks(const std::string& out)
{
    std::vector<std::string> found;
    // An empty line ends a block. For "a\n\nb\n" the first pass finds the break at 1, keeps "a\n"
    // and goes on at 3; the second finds none, keeps "b\n" and stops. Empty output gives no
    // blocks.
    for (std::size_t at = 0; at < out.size();) {
        const auto end = out.find("\n\n", at);
        // The first newline of the pair stays with its block, hence the + 1. Without a further
        // break npos itself is the count, and substr then takes all that is left.
        found.push_back(out.substr(at, end == std::string::npos ? end : end + 1 - at));
        at = end == std::string::npos ? out.size() : end + 2;
    }
    return found;
}

// Two machines are listed: the laptop, where whole blocks are compared, and the hub machine, where
// chiefly the starts of the blocks and single rows are.
TEST_F(HwaliasList, EverySerialAdapterWithItsNodeAndAttributes)
{
    machine_world laptop("laptop-ftdi-cdc.manifest", {"ttyUSB0", "ttyACM0"});
    write_file(laptop.sb.alias_dir() + "/sensor1.conf", "idVendor=0403\nserial=A979L8FK\n");
    // No device has this serial, so the alias must turn up in neither aliases row below, though
    // its file is in the directory that list reads.
    write_file(laptop.sb.alias_dir() + "/gone.conf", "serial=NOTHERE\n");
    result r = laptop.hwalias({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = blocks(r.out);
    // The devices with a serial line of their own, each with its place on the bus: the port,
    // and the interface below which each node lies.
    ASSERT_EQ(got.size(), 2u) << r.out;
    // The whole block is compared, which fixes the order of the rows and the quoting as well: a
    // value with blanks is put in quotes, one without is printed bare, and an attribute that is
    // missing shows as (none).
    EXPECT_EQ(got[0], "1-1\n"
                      "    nodes         /dev/ttyUSB0\n"
                      "    port          1-1\n"
                      "    interface     00 ttyUSB0\n"
                      "    idVendor      0403\n"
                      "    idProduct     6001\n"
                      "    manufacturer  FTDI\n"
                      "    product       \"FT232R USB UART\"\n"
                      "    serial        A979L8FK\n"
                      "    aliases       sensor1\n");
    EXPECT_EQ(got[1], "1-4\n"
                      "    nodes         /dev/ttyACM0\n"
                      "    port          1-4\n"
                      "    interface     00 ttyACM0\n"
                      "    idVendor      2341\n"
                      "    idProduct     0043\n"
                      "    manufacturer  \"Arduino (www.arduino.cc)\"\n"
                      "    product       (none)\n"
                      "    serial        75533343136351712150\n"
                      "    aliases       (none)\n");

    // With -a also the security key's hidraw5, the root hubs and the hub, whose only nodes are
    // those of the key behind it. A root hub is the bus itself, never an alias target: its walk
    // reaches the nodes of every device on the bus, yet no row offers them.
    r = laptop.hwalias({"list", "-a"});
    // The checks below index by position, so they rely on the order of the list too: the two
    // serial adapters stay in front, then come 1-2.3, usb1, usb2 and last the hub 1-2.
    got = blocks(r.out);
    ASSERT_EQ(got.size(), 6u) << r.out;
    EXPECT_TRUE(got[2].starts_with("1-2.3\n"
                                   "    nodes         hidraw5 (not in /dev)\n"
                                   "    port          1-2.3\n"
                                   "    interface     00 hidraw5\n"
                                   "    idVendor      1050\n"))
        << got[2];
    // Block 3 is usb1 and block 4 is usb2. The port row carries the explanation in place of a
    // port, and no interface row comes between it and idVendor.
    for (const std::size_t i : {std::size_t{3}, std::size_t{4}}) {
        const std::string root_hub = i == 3 ? "usb1" : "usb2";
        EXPECT_TRUE(got[i].starts_with(root_hub + "\n    nodes         " + root_hub +
                                       " (not in /dev)\n"
                                       "    port          (a root hub: the bus itself, no alias "
                                       "target)\n    idVendor      1d6b\n"))
            << got[i];
        // The alias gives row would offer a node found by the walk, so its absence is what shows
        // that a root hub is not offered as a target.
        EXPECT_EQ(got[i].find("alias gives"), std::string::npos) << got[i];
    }
    EXPECT_TRUE(got[5].starts_with("1-2\n"
                                   "    nodes         (none of its own, only those of devices "
                                   "behind it)\n"
                                   "    port          1-2\n"
                                   "    idVendor      0bda\n"))
        << got[5];
    // The same rule holds when the user names a root hub outright: new refuses it with a reason on
    // standard error.
    EXPECT_EQ(laptop.hwalias({"new", "bus", "usb1"}).err,
              "hwalias: usb1 is the root hub usb1, the bus itself: no alias can stand for it\n");

    // The four-port hub machine: a quad adapter with an interface for each port, one adapter
    // with a serial number and one without.
    machine_world hub("hub-four-port.manifest",
                      {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyUSB5"});
    r = hub.hwalias({"list"});
    EXPECT_EQ(r.status, 0);
    got = blocks(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    // Four interfaces of one device share a single block, with the nodes in one row and the
    // interface that holds each of them in another.
    EXPECT_TRUE(got[0].starts_with(
        "1-1.2.1\n    nodes         /dev/ttyUSB0 /dev/ttyUSB1 /dev/ttyUSB2 /dev/ttyUSB3\n"
        "    port          1-1.2.1\n"
        "    interface     00 ttyUSB0, 01 ttyUSB1, 02 ttyUSB2, 03 ttyUSB3\n"
        "    idVendor      0403\n    idProduct     6011\n"))
        << got[0];
    // Without an interface line an alias could mean any of the four nodes. The walk's choice
    // depends on the listing order of the filesystem, so the check stops before the number.
    EXPECT_NE(got[0].find("\n    alias gives   /dev/ttyUSB"), std::string::npos) << got[0];
    EXPECT_TRUE(got[1].starts_with("1-1.2.2\n    nodes         /dev/ttyUSB4\n")) << got[1];
    EXPECT_NE(got[1].find("\n    serial        0001\n"), std::string::npos) << got[1];
    EXPECT_TRUE(got[2].starts_with("1-1.2.3\n    nodes         /dev/ttyUSB5\n")) << got[2];
    EXPECT_NE(got[2].find("\n    serial        (none)\n"), std::string::npos) << got[2];
}

// One alias goes the whole way: new writes the file, show reads it back and explains it, and
// portcall follows it to the board. After that come the rules for replacing a file and for the
// home directory.
TEST_F(HwaliasNew, ThenShowThenPortcallReachesTheBoard)
{
    machine_world w("laptop-ftdi-cdc.manifest", {"ttyUSB0"});
    // The node is given here as a path and further down as bare ttyUSB0; new has to write the same
    // file for both.
    result r = w.hwalias({"new", "sensor1", "/dev/ttyUSB0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote /etc/hwalias.d/sensor1.conf: sensor1 gives /dev/ttyUSB0\n"
                     "    idVendor=0403\n"
                     "    idProduct=6001\n"
                     "    serial=A979L8FK\n");
    EXPECT_EQ(r.err, "");
    // Kept in a variable because the same content is expected again after --force and in the home
    // directory.
    const std::string written = "idVendor=0403\nidProduct=6001\nserial=A979L8FK\n";
    EXPECT_EQ(w.alias_file("sensor1"), written);

    // The alias is named here as portcall's user would write it, with /dev/ in front; other tests
    // give show the bare name.
    r = w.hwalias({"show", "/dev/sensor1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "alias file  /etc/hwalias.d/sensor1.conf\n"
                     "class       usb (no class line)\n"
                     "dev         (no dev line: the first node)\n"
                     "devname     (none)\n"
                     "selector    line 1: idVendor = 0403\n"
                     "selector    line 2: idProduct = 6001\n"
                     "selector    line 3: serial = A979L8FK\n"
                     "devices that pass every selector:\n"
                     "  1-1 (0403:6001, nodes ttyUSB0)\n"
                     "portcall opens /dev/ttyUSB0\n");

    r = w.portcall({"/dev/sensor1", "q1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK");
    // This looks from the board's side: the command arrived with a carriage return after it, so
    // the OK above was an answer to q1 on the aliased line.
    EXPECT_EQ(w.b.input(), "q1\r");

    // An alias file that is there stays, unless --force replaces it.
    write_file(w.sb.alias_dir() + "/sensor1.conf", "serial=A979L8FK\n");
    // The file now holds one line instead of three, so its content tells whether it was kept or
    // written anew. A refusal must leave it as it is, and --force must bring back the full text.
    r = w.hwalias({"new", "sensor1", "ttyUSB0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "hwalias: /etc/hwalias.d/sensor1.conf is there already; --force replaces it\n");
    EXPECT_EQ(w.alias_file("sensor1"), "serial=A979L8FK\n");
    EXPECT_EQ(w.hwalias({"new", "--force", "sensor1", "ttyUSB0"}).status, 0);
    EXPECT_EQ(w.alias_file("sensor1"), written);

    // In the home directory, where a system file of the same name hides it: taken away again,
    // and the file it replaced is put back.
    std::filesystem::create_directory(w.sb.home_dir() + "/.hwalias.d");
    // The content differs from anything new would write, so finding it again afterwards proves
    // that the old file was put back and not a newly made one.
    write_file(w.sb.home_dir() + "/.hwalias.d/sensor1.conf", "serial=OLD\n");
    // Even --force does not help here: the new file could be written, but the system file of that
    // name is read first, so the alias would not take effect. The command therefore fails and
    // undoes its work.
    r = w.hwalias({"new", "--home", "--force", "sensor1", "ttyUSB0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hwalias: /etc/hwalias.d/sensor1.conf comes first and hides " +
                         w.sb.home_dir() + "/.hwalias.d/sensor1.conf; the old file is back\n");
    EXPECT_EQ(read_file(w.sb.home_dir() + "/.hwalias.d/sensor1.conf"), "serial=OLD\n");
    // Comparing the complete set of entries also catches a temporary or backup file left beside
    // the restored one.
    EXPECT_EQ(entries(w.sb.home_dir() + "/.hwalias.d"), std::set<std::string>{"sensor1.conf"});
    // No system file is called mine, so nothing hides the new file and the home directory can be
    // used.
    r = w.hwalias({"new", "--home", "mine", "ttyUSB0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(w.sb.home_dir() + "/.hwalias.d/mine.conf"), written);
    // The system directory still holds its one file, so --home wrote nothing there.
    EXPECT_EQ(entries(w.sb.alias_dir()), std::set<std::string>{"sensor1.conf"});
}

TEST_F(HwaliasNew, AdapterWithoutSerialAndMultiPortAdapter)
{
    machine_world w("hub-four-port.manifest",
                    {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyUSB5"});
    // A missing serial number is no error: the status is 0, the file gets the two identifiers, and
    // the doubt about a second adapter goes to standard error as a note.
    result r = w.hwalias({"new", "ch340", "ttyUSB5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.alias_file("ch340"), "idVendor=1a86\nidProduct=7523\n");
    EXPECT_EQ(r.err, "hwalias: note: the alias names the adapter by kind (idVendor 1a86, "
                     "idProduct 7523) because it has no serial number: a second 1a86:7523 "
                     "adapter plugged in would make it ambiguous\n");

    // Each port of the quad adapter by its interface, whatever ttyUSB number it has.
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"}) {
        const std::string name = std::string("quad-") + node;
        r = w.hwalias({"new", name, node});
        EXPECT_EQ(r.status, 0) << r.err;
        // The name ttyUSB is six characters long, so node[6] is the digit after it: ttyUSB2 gives
        // interface=02. This works because on this machine the quad's node numbers equal its
        // interface numbers and have one digit.
        EXPECT_EQ(w.alias_file(name),
                  "idVendor=0403\nidProduct=6011\ninterface=0" + std::string(1, node[6]) + "\n");
        EXPECT_NE(r.err.find("because it has no serial number: a second 0403:6011 adapter"),
                  std::string::npos)
            << r.err;
    }

    // No device of this machine has such a node, so there is nothing to take selectors from and
    // new fails with status 1.
    r = w.hwalias({"new", "nothing", "ttyUSB9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hwalias: ttyUSB9 is no node of a USB device here (see hwalias list)\n");
}

// The statuses tell two failures apart: 1 when the alias file is there but no device passes it, 2
// when no alias file of that name is found.
TEST_F(HwaliasShow, ExplainsTheFailingSelectorClosestDevicesFirst)
{
    machine_world w("laptop-ftdi-cdc.manifest", {"ttyUSB0"});
    write_file(w.sb.alias_dir() + "/gone.conf", "idVendor=0403\nserial=NOTHERE\n");
    result r = w.hwalias({"show", "gone"});
    EXPECT_EQ(r.status, 1);
    const std::string closest = "no device passes every selector; closest first:\n"
                                "  1-1 (0403:6001, nodes ttyUSB0): line 2: serial is A979L8FK, "
                                "not NOTHERE\n";
    EXPECT_NE(r.out.find(closest), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1-2 (0bda:5411, nodes hidraw5): line 1: idVendor is 0bda, not 0403\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("does not resolve: portcall opens gone as written\n")) << r.out;

    // With no file to explain, standard output stays empty and the error names both places that
    // were searched, the system directory first.
    r = w.hwalias({"show", "nothere"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hwalias: no alias file for nothere: no /etc/hwalias.d/nothere.conf, no " +
                         w.sb.home_dir() + "/.hwalias.d/nothere.conf\n");
}

// Port and interface lines narrow the choice in separate steps, and show has to say which step
// left nothing. The later cases are an interface the device lacks, an interface written with one
// digit, and a socket with no adapter in it.
TEST_F(HwaliasShow, PortAndInterfaceLinesSayWhichDeviceAndInterface)
{
    machine_world quads("cp2108-two-quads.manifest", {"ttyUSB6"});
    // Both quad bridges share these identifiers and the serial, so the port picks the second
    // bridge, whose nodes are ttyUSB4 to ttyUSB7, and interface 02 picks ttyUSB6 among them.
    write_file(quads.sb.alias_dir() + "/q.conf",
               "idVendor=10c4\nidProduct=ea71\nserial=0001\nport=1-1.2\ninterface=02\n");
    result r = quads.hwalias({"show", "q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "alias file  /etc/hwalias.d/q.conf\n"
                     "class       usb (no class line)\n"
                     "dev         (no dev line: the first node)\n"
                     "devname     (none)\n"
                     "port        line 4: 1-1.2 (the device's place on the bus: only a device "
                     "there passes)\n"
                     "interface   02 (only the nodes below an interface of that number)\n"
                     "selector    line 1: idVendor = 10c4\n"
                     "selector    line 2: idProduct = ea71\n"
                     "selector    line 3: serial = 0001\n"
                     "devices in that port that pass every selector:\n"
                     "  1-1.2 (10c4:ea71, interface 02: nodes ttyUSB6)\n"
                     "portcall opens /dev/ttyUSB6\n");
    // There are no selector lines, so the device in port 1-1.1 passes. It has interfaces 00 to 03,
    // so the failure lies in the interface line, and the report lists the numbers that would
    // match.
    write_file(quads.sb.alias_dir() + "/none.conf", "port=1-1.1\ninterface=04\n");
    r = quads.hwalias({"show", "none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("devices in that port that pass every selector:\n"
                                "  1-1.1 (10c4:ea71, no interface matches 04: it has 00 01 02 03)\n"
                                "none of them has a node below an interface that matches 04\n"
                                "does not resolve: portcall opens none as written\n"))
        << r.out;
    // An interface number written as the user thinks of it, not as sysfs writes it.
    write_file(quads.sb.alias_dir() + "/two.conf", "port=1-1.1\ninterface=2\n");
    // The number is matched as text against two hex digits, so 2 is not taken for 02. check names
    // the line and shows the expected form.
    r = quads.hwalias({"check", "two"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "/etc/hwalias.d/two.conf:2: interface 2 matches no interface number: they "
                     "are two hex digits (00, 01, 0a)\n");

    // An alias for a socket that is empty now, while adapters of its kind are in others: the
    // adapter may have moved.
    machine_world twins("twin-ch340.manifest", {"ttyUSB0", "ttyUSB1"});
    write_file(twins.sb.alias_dir() + "/moved.conf", "idVendor=1a86\nidProduct=7523\nport=1-2\n");
    r = twins.hwalias({"show", "moved"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no device passes every selector; closest first:\n"
                         "  1-1 (1a86:7523, nodes ttyUSB0): line 3: port is 1-1, not 1-2\n"
                         "  1-4 (1a86:7523, nodes ttyUSB1): line 3: port is 1-4, not 1-2\n"),
              std::string::npos)
        << r.out;
    // Passing everything but the port is a case of its own: besides the list of failed lines, show
    // names the devices that may be the moved adapter.
    EXPECT_NE(r.out.find("\n1-1, 1-4 pass every line but the port 1-2: if one of them is the "
                         "adapter, it was moved to another socket; an alias with a port line "
                         "holds only while the adapter stays in its socket\n"),
              std::string::npos)
        << r.out;
    r = twins.hwalias({"check", "moved"});
    EXPECT_EQ(r.status, 1);
    // Only the start and the end of the message are compared. The port named between them is left
    // open, since both adapters pass the other lines.
    EXPECT_TRUE(r.out.starts_with("/etc/hwalias.d/moved.conf: no device in port 1-2 passes the "
                                  "other lines, but 1-"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(" does: if it is the adapter, it was moved to another socket (an "
                                "alias with a port line holds only while the adapter stays in "
                                "its socket)\n"))
        << r.out;
}

TEST_F(HwaliasCheck, ReportsWhatTheReaderTakesOtherwise)
{
    // No node is linked into /dev: check works from the alias files and the machine's tree alone.
    machine_world w("laptop-ftdi-cdc.manifest", {});
    write_file(w.sb.alias_dir() + "/crlf.conf", "class=usb\r\nserial=\"A979L8FK\"\r\n");
    write_file(w.sb.alias_dir() + "/good.conf", "idVendor=0403\nserial=A979L8FK\n");
    // The blanks belong to the text on both sides of the equals sign: the key is "idvendor " and
    // the value " 0403". One line thus gives three reports: the key's blank, the value's blank,
    // and a selector name that cannot match.
    write_file(w.sb.work_dir() + "/draft.conf", "# my adapter\nidvendor = 0403\n");
    // Names and a path can be mixed: an argument with a slash is read as a file and reported under
    // that same spelling. The good alias adds no line to the output, and one file with reports is
    // enough for status 1.
    result r = w.hwalias({"check", "crlf", "good", "./draft.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "/etc/hwalias.d/crlf.conf:1: carriage return at the end (a file with CR LF line "
              "ends?): it is part of the value\n"
              "/etc/hwalias.d/crlf.conf:1: class \"usb\\r\" scans nothing: only usb does\n"
              "./draft.conf:1: there are no comments: this line is ignored only because it has "
              "no '='\n"
              "./draft.conf:2: blank around the key \"idvendor \": it is part of the key\n"
              "./draft.conf:2: blank after '=': it is part of the value\n"
              "./draft.conf:2: selector \"idvendor \" can never hold: selectors match only "
              "serial, manufacturer, product, idProduct and idVendor\n");
    // A file without findings gives no output at all, so a script can go by the status alone.
    r = w.hwalias({"check", "good"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = w.hwalias({"check", "nothere"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hwalias: no alias file for nothere\n");
}

// The node that `show` says portcall opens, without "/dev/".
std::string opened_node(const std::string& show_out)
{
    // The marker includes /dev/, so the line for an alias that does not resolve, such as "portcall
    // opens gone as written", is not matched and the result is an empty string.
    const std::string marker = "portcall opens /dev/";
    const auto at = show_out.find(marker);
    if (at == std::string::npos)
        return "";
    const auto start = at + marker.size();
    // The name runs to the end of its line: "portcall opens /dev/ttyUSB3\n" gives ttyUSB3. Without
    // a newline the count is larger than the rest of the text, and substr cuts it to what is
    // there.
    return show_out.substr(start, show_out.find('\n', start) - start);
}

// Each machine has an adapter whose interfaces also hold nodes that are no terminals. The test
// first takes the alias that new writes, with its dev line, and then the same selectors without
// that line.
TEST_F(HwaliasAdapters, CompositeDevicesGetADevPatternThatPortcallFollows)
{
    const struct {
        const char* manifest;
        const char* device;
        const char* node;
        // The lines that new writes before the dev line. Used on their own they are the alias file
        // raw.conf.
        const char* selectors;
        const char* listed_nodes;
    } cases[] = {
        // A CP2102N: its driver's GPIO chip sits beside the tty in the one interface.
        {"cp2102n-gpio.manifest", "1-1", "ttyUSB3",
         "idVendor=10c4\nidProduct=ea60\nserial=a4b2c7e1f0d3ea11b5e2c1a7d9f31c62\n",
         "/dev/ttyUSB3 gpiochip4 (not in /dev)"},
        // A board with CDC-ACM and HID interfaces: hidraw and input event nodes.
        {"cdc-hid-board.manifest", "1-2", "ttyACM0", "idVendor=2341\nidProduct=8036\n",
         "event5 (not in /dev) mouse1 (not in /dev) hidraw2 (not in /dev) /dev/ttyACM0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        // Just the terminal node is linked, so the other nodes of the device are listed as not in
        // /dev.
        machine_world w(c.manifest, {c.node});
        const std::string node = c.node;
        // Dropping the last character turns ttyUSB3 into ttyUSB, and the expected line is
        // dev=ttyUSB*. That is enough for the nodes in the table, whose numbers have one digit.
        const std::string stem = node.substr(0, node.size() - 1);
        result r = w.hwalias({"new", "board", c.node});
        EXPECT_EQ(r.status, 0) << r.err;
        // The pattern leaves the number open, so the alias still passes over the other kinds of
        // node but does not depend on the number the terminal has today.
        EXPECT_EQ(w.alias_file("board"), std::string(c.selectors) + "dev=" + stem + "*\n");
        EXPECT_TRUE(
            r.out.starts_with("wrote /etc/hwalias.d/board.conf: board gives /dev/" + node + "\n"))
            << r.out;
        r = w.portcall({"/dev/board", "q1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "OK");
        r = w.hwalias({"show", "board"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(opened_node(r.out), node) << r.out;
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;

        // Without the dev line the alias gives the node the walk finds last, which the
        // filesystem's listing order decides. When that is no terminal node, list, show and
        // check say so and name the line that fixes it.
        write_file(w.sb.alias_dir() + "/raw.conf", c.selectors);
        r = w.hwalias({"show", "raw"});
        // This is the choice of the walk and may differ between filesystems, so it is read from
        // the output and not written into the table.
        const std::string given = opened_node(r.out);
        // show and check end their message with the same words, so the text is built once. With
        // gpiochip4 given it ends in "add the line dev=ttyUSB* to get ttyUSB3 of 1-1".
        const std::string fix = given +
                                ", no terminal node: portcall cannot use it as a line; "
                                "add the line dev=" +
                                stem + "* to get " + node + " of " + c.device;
        const result check = w.hwalias({"check", "raw"});
        const result list = w.hwalias({"list"});
        // at throws when list printed nothing, which fails the test at this point instead of
        // reading past the end of the vector.
        const std::string block = blocks(list.out).at(0);
        EXPECT_TRUE(block.starts_with(std::string(c.device) + "\n    nodes         " +
                                      c.listed_nodes + "\n"))
            << block;
        // Each run takes one branch per machine, depending on the listing order. When the walk
        // happens to end on the terminal node, the raw alias works and there must be no complaint.
        if (given == node) {
            EXPECT_EQ(check.status, 0);
            EXPECT_EQ(check.out, "");
            EXPECT_NE(block.find("\n    alias gives   /dev/" + node + "\n"), std::string::npos)
                << block;
        } else {
            // The alias does resolve to a node, so show succeeds and adds a warning, while check
            // counts the same finding as a failure and returns 1.
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find("\nwarning: the alias gives " + fix + "\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(check.status, 1);
            EXPECT_EQ(check.out, "/etc/hwalias.d/raw.conf: the alias gives " + fix + "\n");
            EXPECT_NE(block.find("\n    alias gives   " + given +
                                 " (not in /dev), no terminal node: dev=" + stem + "* gives /dev/" +
                                 node + "\n"),
                      std::string::npos)
                << block;
        }
    }
}

// Each node gets its own alias, which must reach that node's line, and must still do so after the
// tree is swapped for one with other node numbers. The alias files are not rewritten in between.
TEST_F(HwaliasAdapters, EachPortAndEachTwinGetAnAliasThatPortcallFollowsAlsoRenumbered)
{
    const std::string quad = "idVendor=10c4\nidProduct=ea71\nserial=0001\n";
    const std::string twin = "idVendor=1a86\nidProduct=7523\n";
    const std::string modem = "idVendor=1bc7\nidProduct=1201\nserial=354813090123456\n";
    const struct {
        const char* manifest;
        // The order matters for the first entry: the warning below is compared with what new
        // prints for that one.
        std::vector<std::pair<std::string, std::string>> written; // node, alias file
        const char* warning; // the start of what new says of the first node, "" for nothing
    } machines[] = {
        // Two quad bridges alike: the port and the interface. The first port's interface
        // holds the bridge's GPIO chip too, so its file has a dev line as well.
        {"cp2108-two-quads.manifest",
         {{"ttyUSB0", quad + "port=1-1.1\ninterface=00\ndev=ttyUSB*\n"},
          {"ttyUSB1", quad + "port=1-1.1\ninterface=01\n"},
          {"ttyUSB2", quad + "port=1-1.1\ninterface=02\n"},
          {"ttyUSB3", quad + "port=1-1.1\ninterface=03\n"},
          {"ttyUSB4", quad + "port=1-1.2\ninterface=00\ndev=ttyUSB*\n"},
          {"ttyUSB5", quad + "port=1-1.2\ninterface=01\n"},
          {"ttyUSB6", quad + "port=1-1.2\ninterface=02\n"},
          {"ttyUSB7", quad + "port=1-1.2\ninterface=03\n"}},
         "hwalias: warning: nothing but the USB port tells 1-1.1 from 1-1.2 (both have idVendor "
         "10c4, idProduct ea71, manufacturer \"Silicon Labs\", product \"CP2108 Quad USB to UART "
         "Bridge Controller\", serial 0001), so the alias names the port 1-1.1: it holds only "
         "while the adapter stays in that socket\n"},
        // Two CH340 without a serial number: the port alone.
        {"twin-ch340.manifest",
         {{"ttyUSB0", twin + "port=1-1\n"}, {"ttyUSB1", twin + "port=1-4\n"}},
         "hwalias: warning: nothing but the USB port tells 1-1 from 1-4 (both have idVendor "
         "1a86, idProduct 7523, product \"USB Serial\"), so the alias names the port 1-1: it "
         "holds only while the adapter stays in that socket\n"},
        // A modem with its serial number: the interface alone, and the alias holds in any
        // socket.
        {"modem-three-acm.manifest",
         {{"ttyACM0", modem + "interface=00\n"},
          {"ttyACM1", modem + "interface=02\n"},
          {"ttyACM2", modem + "interface=04\n"}},
         ""},
    };
    for (const auto& m : machines) {
        SCOPED_TRACE(m.manifest);
        // The helper struct is not used here, because this test needs two trees in one sandbox and
        // changes which node leads to the board as it goes.
        sandbox sb;
        board b{sb, reply_ok};
        const std::string tree = read_file(fixtures::fixture_path(m.manifest));
        ASSERT_EQ(fixtures::build_tree(tree, sb.root() + "/sys"), "");
        // Both trees come from the same manifest text, so they differ in the node names that the
        // renumbering replaces and in nothing else.
        ASSERT_EQ(fixtures::build_tree(fixtures::renamed(tree, fixtures::renumbering(m.manifest)),
                                       sb.root() + "/renumbered"),
                  "");
        // Only `node` leads to the board; every other port is /dev/null, which no run can take
        // for a line.
        const auto board_at = [&](const std::string& node) {
            // The links are made anew on each call, so link_dev has to accept a name that is
            // linked already. In the second pass the new name must be among those in written, or
            // no link would lead to the board.
            for (const auto& [n, file] : m.written)
                sb.link_dev(n, n == node ? b.path() : "/dev/null");
        };
        // A reply of OK can come from just one node at a time, so it shows that the alias led to
        // the right one and not to a neighbour on the same adapter.
        const auto reaches_board = [&](const std::string& alias) {
            run_options o;
            o.argv = {PORTCALL_BIN, "/dev/" + alias, "q1"};
            const result r = sb.run(o);
            EXPECT_EQ(r.status, 0) << alias << ": " << r.err;
            EXPECT_EQ(r.out, "OK") << alias;
        };
        sb.use_sys(sb.root() + "/sys");
        for (const auto& [node, file] : m.written) {
            board_at(node);
            run_options o;
            o.argv = {HWALIAS_BIN, "new", "port-" + node, node};
            const result r = sb.run(o);
            EXPECT_EQ(r.status, 0) << node << ": " << r.err;
            EXPECT_EQ(read_file(sb.alias_dir() + "/port-" + node + ".conf"), file) << node;
            // For the modem the expected text is empty, so this also demands that new stays silent
            // when a serial number and an interface are enough.
            if (node == m.written.front().first) {
                EXPECT_EQ(r.err, m.warning);
            }
            reaches_board("port-" + node);
        }
        // The adapters plugged in in another order: every port has another number now.
        sb.use_sys(sb.root() + "/renumbered");
        for (const auto& [node, file] : m.written) {
            const std::string now = fixtures::renumbering(m.manifest).at(node);
            // If a node kept its number, the second pass would prove nothing for it, so the test
            // stops there.
            ASSERT_NE(now, node);
            board_at(now);
            reaches_board("port-" + node);
        }
        const std::string input = b.input();
        // Each run ends its command with one carriage return, and every alias is run once per
        // tree: 8 nodes give 16, the twins 4, the modem 6. The cast makes the right side signed
        // like the count.
        EXPECT_EQ(std::count(input.begin(), input.end(), '\r'),
                  static_cast<long>(2 * m.written.size()));
    }
}

// The adapter at ttyUSB0 has a serial number with terminal control sequences in it. Its bytes must
// be kept out of the output of list, new, show and check, and out of the alias file, while the
// alias goes on matching the device.
TEST_F(HwaliasAdapters, EscapeSequencesInASerialNeverReachTheTerminal)
{
    machine_world w("cp2102n-gpio.manifest", {"ttyUSB0", "ttyUSB3"});
    // It looks for the three bytes that can start or end such a sequence: escape, bell, and 0x9b,
    // the one-byte form of escape and bracket. Newlines are not among them, as ordinary output has
    // them.
    const auto raw_control = [](const std::string& text) {
        return text.find_first_of("\x1b\x07\x9b") != std::string::npos;
    };
    result r = w.hwalias({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(raw_control(r.out)) << r.out;
    // The doubled backslashes stand for visible text: list prints the four characters \x1b where
    // the serial has a single escape byte, and puts the value in quotes.
    EXPECT_NE(r.out.find("\n    serial        \"\\x1b[2J\\x1b]0;owned\\x07\"\n"), std::string::npos)
        << r.out;

    r = w.hwalias({"new", "hostile", "ttyUSB0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(raw_control(r.out + r.err)) << r.out << r.err;
    // Each control character is written as the glob '?': plain text that still matches.
    const std::string file = "idVendor=1a86\nidProduct=7523\nserial=?\\[2J?]0;owned?\n";
    EXPECT_EQ(w.alias_file("hostile"), file);
    EXPECT_EQ(r.out, "wrote /etc/hwalias.d/hostile.conf: hostile gives /dev/ttyUSB0\n"
                     "    idVendor=1a86\n    idProduct=7523\n    serial=?\\[2J?]0;owned?\n");
    // This is the proof that the replaced text still selects the adapter: portcall resolves the
    // alias with it and gets the board's answer.
    r = w.portcall({"/dev/hostile", "q1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK");
    // Both commands read the file and compare it with the device, so either could print the raw
    // serial. Both must also accept the alias with status 0.
    for (const char* command : {"show", "check"}) {
        r = w.hwalias({command, "hostile"});
        EXPECT_EQ(r.status, 0) << command << r.out << r.err;
        EXPECT_FALSE(raw_control(r.out + r.err)) << r.out << r.err;
    }
}

// Help and version are requests and go to standard output with status 0. A command line that
// cannot be understood prints nothing there and explains itself on standard error.
TEST_F(HwaliasCommandLine, UsageVersionAndStatuses)
{
    machine_world w("laptop-ftdi-cdc.manifest", {});
    const result help = w.hwalias({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: hwalias list [-a]\n")) << help.out;
    const result version = w.hwalias({"--version"});
    EXPECT_EQ(version.status, 0);
    // PROJECT_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "hwalias " PROJECT_VERSION "\n");
    const struct {
        std::vector<std::string> args;
        const char* first_line;
    } bad[] = {
        {{}, "hwalias: no command\n"},
        {{"lsit"}, "hwalias: unknown command lsit\n"},
        {{"list", "-x"}, "hwalias: unknown option -x for list\n"},
        {{"show"}, "hwalias: show takes one alias NAME\n"},
        {{"new", "sensor1"}, "hwalias: new takes an alias NAME and a NODE\n"},
    };
    // The first case has no arguments at all, so the program runs with nothing but its own name.
    // The others are an unknown command, an unknown option and too few arguments.
    for (const auto& c : bad) {
        const result r = w.hwalias(c.args);
        // Usage errors have a status of their own, apart from the 1 and 2 that show and check
        // return for aliases that fail or are not found.
        EXPECT_EQ(r.status, 255) << c.first_line;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.first_line)) << r.err;
        // The usage text follows the specific message, so the user sees first what was wrong and
        // then how to write it.
        EXPECT_NE(r.err.find("Usage: hwalias"), std::string::npos);
    }
}

} // namespace
