// The lookup on the four-port hub machine: which node an alias resolves to, and what the
// caller's buffers receive.
#include "internal.hpp"

#include "files.hpp"
#include "home.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace hwalias;
using test_support::without_types;

namespace {

// The hub machine: root hubs usb1 and usb2; behind usb1 a quad FTDI (ttyUSB0..3), a CP2102
// with serial 0001 (ttyUSB4) and a CH340 without manufacturer and serial (ttyUSB5).
class HubLookup : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        root_ = new test_support::temp_dir;
        ASSERT_EQ(fixtures::build_tree_from_file(fixtures::fixture_path("hub-four-port.manifest"),
                                                 root_->path() + "/sys"),
                  "");
    }
    static void TearDownTestSuite() { delete root_; }

    sources src() const
    {
        return {dir_.path() + "/etc",
                root_->path() + "/sys/bus/usb/devices",
                {::readdir, dir_.path() + "/dev"}};
    }
    void alias(const std::string& name, const std::string& text)
    {
        test_support::write_file(dir_.path() + "/etc/" + name + ".conf", text);
    }

    static test_support::temp_dir* root_;
    test_support::temp_dir dir_;
    test_support::scoped_home home_{dir_.path() + "/home"};
};
test_support::temp_dir* HubLookup::root_ = nullptr;

TEST_F(HubLookup, AliasFileToNode)
{
    const struct {
        const char* text;
        int result;
        const char* want;
    } cases[] = {
        {"serial=0001\n", 1, "ttyUSB4"},
        {"manufacturer=Silicon*\n", 1, "ttyUSB4"},
        {"product=*Serial\n", 1, "ttyUSB5"},
        {"idVendor=0403\ndev=ttyUSB2\n", 1, "ttyUSB2"},
        {"class=usb\nidVendor=10c4\nidProduct=ea60\n", 1, "ttyUSB4"},
        {"class=\"usb\"\r\nserial=\"0001\"\r\n", 1, "ttyUSB4"},
        // Both root hubs pass; only one has a node that matches.
        {"idVendor=1d6b\ndev=usb2\n", 2, "usb2"},
        {"idVendor=1d6b\ndev=ttyUSB5\n", 2, "ttyUSB5"},
        // Resolved to nothing: the argument comes back.
        {"idVendor=ffff\n", 0, "sensor"},
        {"product=USB2.0-Serial\nserial=*\n", 0, "sensor"}, // the CH340 has no serial
        {"bcdDevice=*\n", 0, "sensor"},                     // not one of the five attributes
        {"serial=0001\ndev=\n", 0, "sensor"},
        {"serial=0001\ndev=ttyACM*\n", 0, "sensor"},
        {"class=USB\nserial=0001\n", 0, "sensor"},
        {"class=usb\r\nserial=0001\r\n", 0, "sensor"}, // the class is "usb\r"
        {"=\n", 0, "sensor"},
        {"", -1, "sensor"},
    };
    for (const auto& c : cases) {
        alias("sensor", c.text);
        const answer a = lookup("sensor", src());
        EXPECT_EQ(a.result, c.result) << c.text;
        EXPECT_EQ(a.text, c.want) << c.text;
    }
}

TEST_F(HubLookup, DevPrefixOnlyWhenTheArgumentHasIt)
{
    alias("cp", "serial=0001\n");
    alias("", "serial=0001\n"); // the file ".conf", found for the argument "/dev/"
    const struct {
        const char* arg;
        int result;
        const char* want;
    } cases[] = {
        {"cp", 1, "ttyUSB4"},
        {"/dev/cp", 1, "/dev/ttyUSB4"},
        {"./cp", 1, "ttyUSB4"}, // any other beginning is part of the alias name
        {"/dev//cp", 1, "/dev/ttyUSB4"},
        {"/dev/", 1, "/dev/ttyUSB4"},
        {"/Dev/cp", -1, "/Dev/cp"},
        {"/dev/ttyUSB9", -1, "/dev/ttyUSB9"},
    };
    for (const auto& c : cases) {
        const answer a = lookup(c.arg, src());
        EXPECT_EQ(a.result, c.result) << c.arg;
        EXPECT_EQ(a.text, c.want) << c.arg;
    }
}

TEST_F(HubLookup, WithoutDevLineFirstNodeOfLastListedDevice)
{
    // Both root hubs pass. The result list holds the device listed last first, and its node
    // list holds the node found last first: the answer is that node.
    alias("hub", "idVendor=1d6b\n");
    dev_list scanned;
    devinfo vendor{"idVendor", "1d6b", nullptr};
    const devinfo_head sel{&vendor};
    usb_scan_dir(src().scan, &scanned.list, &sel, src().usb_devices);
    ASSERT_NE(scanned.list.head, nullptr);
    const answer a = lookup("hub", src());
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.text, scanned.list.head->devnames.head->devname);

    // With a pattern that each hub's own node matches, the answer names the hub listed last.
    alias("hub", "idVendor=1d6b\ndev=usb?\n");
    std::unique_ptr<DIR, int (*)(DIR*)> d{::opendir(src().usb_devices.c_str()), ::closedir};
    std::string last;
    while (const dirent* e = ::readdir(d.get()))
        if (std::strcmp(e->d_name, "usb1") == 0 || std::strcmp(e->d_name, "usb2") == 0)
            last = e->d_name;
    EXPECT_EQ(lookup("hub", src()).text, last);
}

TEST_F(HubLookup, AnswerIsWholeAndBuffersKeepTheirBounds)
{
    alias("cp", "serial=0001\ndevname=0123456789\n");
    alias("plain", "serial=0001\n");
    const std::string long_arg =
        "/dev/serial/by-id/usb-FTDI_Quad_RS232-HS-if00-port0-" + std::string(40, 'x');
    EXPECT_EQ(lookup(long_arg.c_str(), src()).text, long_arg);

    char buf[64];
    EXPECT_EQ(lookup2(buf, sizeof buf, nullptr, 0, long_arg.c_str(), src()), -1);
    EXPECT_EQ(std::string(buf), long_arg.substr(0, 63));
    char small[5];
    EXPECT_EQ(lookup2(small, sizeof small, nullptr, 0, "/dev/cp", src()), 1);
    EXPECT_STREQ(small, "/dev");

    char constbuf[8];
    std::memset(constbuf, 'x', sizeof constbuf);
    EXPECT_EQ(lookup2(buf, sizeof buf, constbuf, sizeof constbuf, "nothere", src()), -1);
    EXPECT_EQ(std::string(constbuf, sizeof constbuf), "xxxxxxxx"); // untouched
    EXPECT_EQ(lookup2(buf, sizeof buf, constbuf, sizeof constbuf, "cp", src()), 1);
    EXPECT_EQ(std::string(constbuf, sizeof constbuf), std::string("0123456\0", 8));
    std::memset(constbuf, 'x', sizeof constbuf);
    EXPECT_EQ(lookup2(buf, sizeof buf, constbuf, sizeof constbuf, "plain", src()), 1);
    EXPECT_EQ(std::string(constbuf, sizeof constbuf), std::string("\0xxxxxx\0", 8));
    alias("short", "serial=0001\ndevname=ab\n");
    std::memset(constbuf, 'x', sizeof constbuf);
    lookup2(buf, sizeof buf, constbuf, sizeof constbuf, "short", src());
    EXPECT_EQ(std::string(constbuf, sizeof constbuf), std::string("ab\0\0\0\0\0\0", 8));
    alias("none", "idVendor=ffff\ndevname=ab\n"); // resolved to nothing: still written
    std::memset(constbuf, 'x', sizeof constbuf);
    EXPECT_EQ(lookup2(buf, sizeof buf, constbuf, sizeof constbuf, "none", src()), 0);
    EXPECT_STREQ(constbuf, "ab");
    EXPECT_STREQ(buf, "none");
}

// Alias files for every fixture machine: one selector per attribute value of every device it
// has, alone and with dev patterns, and the cases that resolve to nothing.
std::vector<std::string> alias_texts_for(const sources& src)
{
    std::vector<std::string> texts = {"",
                                      "dev=tty*\n",
                                      "dev=\n",
                                      "bcdDevice=*\n",
                                      "=\n",
                                      "class=USB\n",
                                      "idVendor=*\nserial=*\ndev=usb?\n",
                                      "product=*\nmanufacturer=*\nidProduct=0*\n"};
    for (const char* name : attribute_names)
        texts.push_back(std::string(name) + "=*\n");
    // The place on the bus and the interfaces: each device by its name, alone and with
    // interface lines, and globs over several of either.
    for (const char* text : {"interface=00\n", "interface=0[2-4]\n", "interface=*\ndev=gpio*\n",
                             "interface=\n", "port=*.*\ninterface=03\n", "port=1-*\n", "port=\n",
                             "idVendor=*\ninterface=01\n", "port=usb?\ninterface=*\n"})
        texts.push_back(text);
    std::unique_ptr<DIR, int (*)(DIR*)> listing{::opendir(src.usb_devices.c_str()), ::closedir};
    while (const dirent* e = ::readdir(listing.get())) {
        // Devices only: the other entries are their interfaces.
        const std::string port = std::string("port=") + e->d_name + "\n";
        if (e->d_name[0] != '.' && std::strchr(e->d_name, ':') == nullptr)
            for (const char* more : {"", "interface=01\ndev=tty*\n"})
                texts.push_back(port + more);
    }
    dev_list all;
    const devinfo_head none{};
    usb_scan_dir(src.scan, &all.list, &none, src.usb_devices);
    for (const dev* d = all.list.head; d != nullptr; d = d->next) {
        for (const devinfo* i = d->info.head; i != nullptr; i = i->next) {
            const std::string line = std::string(i->name) + "=" + i->value + "\n";
            for (const char* dev_line : {"", "dev=tty*\n", "dev=usb?\n", "dev=[gh]i*\n"})
                texts.push_back(line + dev_line + "devname=x\n");
        }
    }
    // Devices alike (two quad bridges, root hubs) give the same lines: each is tried once.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

TEST(LookupBothWays, SameAnswersAsTheFullScanOnEveryFixtureMachine)
{
    std::vector<std::pair<std::string, std::string>> machines;
    for (const char* manifest :
         {"laptop-ftdi-cdc.manifest", "hub-four-port.manifest", "cp2102n-gpio.manifest",
          "cdc-hid-board.manifest", "modem-three-acm.manifest", "twin-ch340.manifest",
          "cp2108-two-quads.manifest"})
        machines.emplace_back(manifest, test_support::read_file(fixtures::fixture_path(manifest)));
    machines.emplace_back(
        "cp2108-two-quads, renumbered",
        fixtures::renamed(machines.back().second, fixtures::renumbering(machines.back().first)));
    for (const auto& [manifest, tree] : machines) {
        test_support::temp_dir dir;
        ASSERT_EQ(fixtures::build_tree(tree, dir.path() + "/sys", manifest), "");
        for (const readdir_fn next : {static_cast<readdir_fn>(::readdir), &without_types}) {
            const sources src{dir.path() + "/etc",
                              dir.path() + "/sys/bus/usb/devices",
                              {next, dir.path() + "/dev"}};
            const std::vector<std::string> texts = alias_texts_for(src);
            ASSERT_GT(texts.size(), 50u) << manifest; // the smallest machine has three devices
            for (const std::string& text : texts) {
                test_support::write_file(dir.path() + "/etc/a.conf", text);
                const answer full = lookup("/dev/a", src, scan_method::full_scan);
                const answer needed = lookup("/dev/a", src, scan_method::needed_only);
                EXPECT_EQ(needed.result, full.result) << manifest << ": " << text;
                EXPECT_EQ(needed.text, full.text) << manifest << ": " << text;
                EXPECT_EQ(needed.constdev, full.constdev) << manifest << ": " << text;
            }
        }
    }
}

TEST(PortAndInterface, OnePortOfTwinQuadsWhateverNumberItHas)
{
    // Two quad bridges alike (10c4:ea71, serial 0001) at 1-1.1 (ttyUSB0..3, gpiochip2 beside
    // the first port) and 1-1.2 (ttyUSB4..7, gpiochip3); then the same tree renumbered.
    const struct {
        const char* text;
        int result;
        const char* want; // the node, or "NODE NODE" for either; null: the argument
    } cases[] = {
        {"idVendor=10c4\nserial=0001\nport=1-1.1\ninterface=02\n", 1, "ttyUSB2"},
        {"port=1-1.2\ninterface=03\n", 1, "ttyUSB7"},
        {"port=1-1.1\ninterface=00\ndev=ttyUSB*\n", 1, "ttyUSB0"},
        {"port=1-1.2\ninterface=00\ndev=gpiochip*\n", 1, "gpiochip3"},
        {"interface=02\nport=1-1.2\nport=1-1.1\n", 1, "ttyUSB2"}, // the last port line counts
        {"port=\"1-1.2\"\r\ninterface=\"01\"\r\n", 1, "ttyUSB5"},
        {"port=1-1.2\ninterface=01\ninterface=02\n", 1, "ttyUSB6"},
        {"port=1-1.?\ninterface=01\ndev=ttyUSB*\n", 2, "ttyUSB1 ttyUSB5"}, // both bridges pass
        // Resolved to nothing.
        {"port=1-1.2\r\ninterface=01\r\n", 0, nullptr}, // the carriage return is in the glob
        {"port=1-1.3\n", 0, nullptr},                   // an empty socket
        {"port=1-1\ninterface=*\n", 0, nullptr},        // the hub's interface has no node
        {"port=usb1\ninterface=*\n", 0, nullptr},       // nor has the root hub's
        {"idVendor=10c4\ninterface=04\n", 0, nullptr},
        {"idVendor=0403\nport=1-1.1\n", 0, nullptr},
    };
    const std::string manifest = "cp2108-two-quads.manifest";
    const std::map<std::string, std::string> quads_renumbered = fixtures::renumbering(manifest);
    test_support::temp_dir dir;
    const std::string quads = test_support::read_file(fixtures::fixture_path(manifest));
    ASSERT_EQ(fixtures::build_tree(quads, dir.path() + "/sys"), "");
    ASSERT_EQ(fixtures::build_tree(fixtures::renamed(quads, quads_renumbered),
                                   dir.path() + "/renumbered"),
              "");
    const test_support::scoped_home home(dir.path() + "/home");
    for (const bool renumbered : {false, true}) {
        const sources src{dir.path() + "/etc",
                          dir.path() + (renumbered ? "/renumbered" : "/sys") + "/bus/usb/devices",
                          {::readdir, dir.path() + "/dev"}};
        for (const auto& c : cases) {
            test_support::write_file(dir.path() + "/etc/a.conf", c.text);
            const answer a = lookup("a", src);
            EXPECT_EQ(a.result, c.result) << c.text << renumbered;
            std::set<std::string> want;
            for (std::string_view rest = c.want != nullptr ? c.want : "a"; !rest.empty();) {
                const std::string node{rest.substr(0, rest.find(' '))};
                want.insert(renumbered && quads_renumbered.count(node) ? quads_renumbered.at(node)
                                                                       : node);
                rest.remove_prefix(std::min(rest.size(), node.size() + 1));
            }
            EXPECT_TRUE(want.count(a.text)) << c.text << renumbered << ": " << a.text;
        }
    }
}

// The directories a listing stand-in was asked to read, by their real paths.
std::set<std::string> listed;

struct dirent* recording(DIR* d)
{
    char path[PATH_MAX];
    const std::string fd_link = "/proc/self/fd/" + std::to_string(::dirfd(d));
    const ssize_t n = ::readlink(fd_link.c_str(), path, sizeof path);
    if (n > 0)
        listed.insert(std::string(path, static_cast<std::size_t>(n)));
    return ::readdir(d);
}

TEST_F(HubLookup, OnlyDevicesThatPassAreWalked)
{
    alias("cp", "serial=0001\n");
    sources s = src();
    s.scan.next_entry = recording;
    listed.clear();
    EXPECT_EQ(lookup("cp", s).text, "ttyUSB4");
    const std::string bus = std::filesystem::canonical(s.usb_devices).string();
    const std::string cp2102 = std::filesystem::canonical(s.usb_devices + "/1-1.2.2").string();
    ASSERT_GT(listed.size(), 3u);
    for (const std::string& d : listed)
        EXPECT_TRUE(d == bus || d == cp2102 || d.starts_with(cp2102 + "/")) << d;

    // The full scan walks the whole machine.
    listed.clear();
    EXPECT_EQ(lookup("cp", s, scan_method::full_scan).text, "ttyUSB4");
    EXPECT_TRUE(listed.count(std::filesystem::canonical(s.usb_devices + "/usb2").string()));
}

} // namespace
