// The USB scan on trees of real machines and on small trees that show one rule each.
#include "internal.hpp"

#include "files.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace hwalias;
using test_support::without_types;

namespace {

// Keeps the order readdir() gives, unsorted and with the dot entries, because tests work out the
// expected result order from it.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d{::opendir(dir.c_str()), ::closedir};
    while (const dirent* e = ::readdir(d.get()))
        names.emplace_back(e->d_name);
    return names;
}

// Gives "-" for an attribute without a record, which keeps it apart from one that is present but
// empty.
std::string attribute(const dev& d, const std::string& name)
{
    for (const devinfo* i = d.info.head; i != nullptr; i = i->next)
        if (name == i->name)
            return i->value;
    return "-";
}

// Names come in list order. dev_info_add() puts each record at the head, so this is the reverse of
// the order in which the scan added them.
std::vector<std::string> attribute_names(const dev& d)
{
    std::vector<std::string> names;
    for (const devinfo* i = d.info.head; i != nullptr; i = i->next)
        names.emplace_back(i->name);
    return names;
}

std::vector<std::string> node_names(const devname_head& nodes)
{
    std::vector<std::string> names;
    for (const devname* n = nodes.head; n != nullptr; n = n->next)
        names.emplace_back(n->devname);
    return names;
}

// Sorting takes the directory's listing order out of the comparison; a set also folds equal names,
// so it cannot show that a node was found twice.
std::set<std::string> node_set(const dev& d)
{
    const auto names = node_names(d.devnames);
    return {names.begin(), names.end()};
}

// One line per device in result order: "idVendor:idProduct node node ..." (nodes sorted).
std::vector<std::string> summary(const dev_head& devs)
{
    std::vector<std::string> lines;
    for (const dev* d = devs.head; d != nullptr; d = d->next) {
        std::string line = attribute(*d, "idVendor") + ":" + attribute(*d, "idProduct");
        for (const auto& n : node_set(*d))
            line += " " + n;
        lines.push_back(line);
    }
    return lines;
}

// Keeps the pointers as given and copies nothing. The tests build these records on the stack
// around string literals, so they must outlive the scan and must not go to release_selectors().
devinfo selector(const char* name, const char* value, devinfo* next = nullptr)
{
    return devinfo{name, value, next};
}

// The laptop machine: root hubs usb1 and usb2, an FTDI adapter, a hub with a security key
// behind it and a CDC-ACM board.
class LaptopScan : public ::testing::Test {
  protected:
    // The tree is built once and shared by the tests of this suite, so a test must not change it.
    static void SetUpTestSuite()
    {
        root_ = new test_support::temp_dir;
        ASSERT_EQ(fixtures::build_tree_from_file(fixtures::fixture_path("laptop-ftdi-cdc.manifest"),
                                                 root_->path() + "/sys"),
                  "");
        ::mkdir((root_->path() + "/dev").c_str(), 0755);
        // ttyUSB0 is a character device on this machine; the other nodes have no file.
        ASSERT_EQ(::symlink("/dev/null", (root_->path() + "/dev/ttyUSB0").c_str()), 0);
    }
    static void TearDownTestSuite() { delete root_; }

    static std::string devices() { return root_->path() + "/sys/bus/usb/devices"; }
    // The device directory lies inside the temporary tree, so the nodes of the machine running the
    // test have no effect. A test can swap the directory reader to change what entries report.
    static scan_env env(readdir_fn next = ::readdir) { return {next, root_->path() + "/dev"}; }

    static test_support::temp_dir* root_;
};
test_support::temp_dir* LaptopScan::root_ = nullptr;

TEST_F(LaptopScan, EveryDeviceWithNodesInReverseListingOrder)
{
    // Device directories nest, so usb1 also lists the nodes of the adapters below it. It is a node
    // itself, as its name starts with a letter, while 1-1 has a "dev" file but starts with a digit
    // and gives no node of its own.
    const std::map<std::string, std::string> by_entry = {
        {"usb1", "1d6b:0002 hidraw5 ttyACM0 ttyUSB0 usb1"},
        {"usb2", "1d6b:0003 usb2"},
        {"1-1", "0403:6001 ttyUSB0"},
        {"1-2", "0bda:5411 hidraw5"}, // a hub: the nodes of the devices behind it
        {"1-2.3", "1050:0120 hidraw5"},
        {"1-4", "2341:0043 ttyACM0"},
    };
    // Interfaces (1-1:1.0, ...) have no "dev" attribute, so they are no devices.
    std::vector<std::string> want;
    // usb_scan_dir() puts each device at the head of the result, so inserting at the front while
    // reading the same directory gives the expected order.
    for (const auto& name : listing(devices()))
        if (by_entry.count(name))
            want.insert(want.begin(), by_entry.at(name));

    dev_list found;
    // With no selectors usb_dev_match() has nothing to refuse, so every device with a node is
    // kept.
    const devinfo_head none{};
    EXPECT_EQ(usb_scan_dir(env(), &found.list, &none, devices()), 0);
    EXPECT_EQ(summary(found.list), want);
}

TEST_F(LaptopScan, AttributesPresentOnlyAndIdVendorFirst)
{
    dev_list found;
    // The pattern takes 0403 (0, then 4) and 2341 (2, then 3). It refuses 1d6b and 1050 at the
    // first character and 0bda at the second.
    devinfo vendor = selector("idVendor", "[02][34]*");
    const devinfo_head sel{&vendor};
    usb_scan_dir(env(), &found.list, &sel, devices());
    std::map<std::string, std::vector<std::string>> names;
    for (const dev* d = found.list.head; d != nullptr; d = d->next) {
        EXPECT_STREQ(d->class_, "usb");
        // Keyed by vendor, so the check does not depend on which device was listed first.
        names[attribute(*d, "idVendor")] = attribute_names(*d);
    }
    const std::vector<std::string> all = {"idVendor", "idProduct", "product", "manufacturer",
                                          "serial"};
    // An attribute file that cannot be opened adds no record at all, and the others keep their
    // order around the gap.
    const std::vector<std::string> no_product = {"idVendor", "idProduct", "manufacturer", "serial"};
    EXPECT_EQ(names, (std::map<std::string, std::vector<std::string>>{{"0403", all},
                                                                      {"2341", no_product}}));
}

TEST_F(LaptopScan, NodeRecordOfAnAdapter)
{
    dev_list found;
    devinfo serial = selector("serial", "A979L8FK");
    const devinfo_head sel{&serial};
    usb_scan_dir(env(), &found.list, &sel, devices());
    ASSERT_NE(found.list.head, nullptr);
    ASSERT_EQ(found.list.head->next, nullptr);
    EXPECT_EQ(attribute(*found.list.head, "product"), "FT232R USB UART");
    const devname* n = found.list.head->devnames.head;
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->next, nullptr);
    // The position is the length of the path of the directory holding the node's "dev" file. The
    // walk starts from the length of the device path and adds each name plus its slash: 8 + 8 + 4
    // + 8 = 28 characters below 1-1.
    const std::string dir = devices() + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0";
    EXPECT_STREQ(n->devname, "ttyUSB0");
    EXPECT_STREQ(n->dev, "188:0");
    EXPECT_STREQ(n->type, "c");
    EXPECT_EQ(n->pos, static_cast<int>(dir.size()));
}

TEST_F(LaptopScan, NodeWithoutDeviceFileIsAPlainFile)
{
    devname_list nodes;
    // The count is that of the whole list, so it equals the nodes found only because the list
    // starts empty. The directory 1-4 adds none, as its name begins with a digit.
    EXPECT_EQ(usb_scan_devname(env(), devices() + "/1-4", &nodes.list), 1);
    ASSERT_NE(nodes.list.head, nullptr);
    EXPECT_STREQ(nodes.list.head->devname, "ttyACM0");
    // The device directory has no ttyACM0, so stat() fails in dev_probe() and the type falls back
    // to "f".
    EXPECT_STREQ(nodes.list.head->type, "f");
}

TEST_F(LaptopScan, ListingWithoutEntryTypesFindsTheSame)
{
    // Entry types then come from the entries themselves; links are still not walked (the
    // tree's "device" and "subsystem" links would loop or climb out of the device).
    const devinfo_head none{};
    dev_list typed, untyped;
    usb_scan_dir(env(), &typed.list, &none, devices());
    usb_scan_dir(env(without_types), &untyped.list, &none, devices());
    EXPECT_EQ(summary(untyped.list), summary(typed.list));
    // Guards the comparison above, which two empty results would also pass; six is the number of
    // entries with a "dev" attribute and a node.
    EXPECT_EQ(summary(typed.list).size(), 6u);
}

// Small trees, each showing one rule of the walk.
class SmallTree : public ::testing::Test {
  protected:
    // Tests name nested paths straight away and rely on write_file() to create the directories
    // above them. The default text stands for a "dev" attribute whose numbers do not matter.
    void file(const std::string& path, const std::string& text = "1:1\n")
    {
        test_support::write_file(dir_.path() + "/" + path, text);
    }
    // The target is resolved from the directory that holds the link, not from the root of the
    // tree.
    void link(const std::string& target, const std::string& path)
    {
        ASSERT_EQ(::symlink(target.c_str(), (dir_.path() + "/" + path).c_str()), 0);
    }
    // No test creates "nodev", so dev_probe() finds no file there and gives every node the type
    // "f".
    scan_env env(readdir_fn next = ::readdir) const { return {next, dir_.path() + "/nodev"}; }
    std::string path(const std::string& p) const { return dir_.path() + "/" + p; }

    test_support::temp_dir dir_;
};

TEST_F(SmallTree, LinksAndDotEntriesAreNotWalked)
{
    file("elsewhere/ttyS9/dev");
    file("devs/dev0/dev"); // the device itself, named with no digit: one of its nodes
    file("devs/dev0/a/ttyS1/dev");
    file("devs/dev0/.hidden/ttyS2/dev");
    // Three steps up from devs/dev0/a reach the root of the tree, so the link does resolve;
    // following it would add ttyS9 to the nodes.
    link("../../../elsewhere", "devs/dev0/a/linked");
    file("devs/dev0/b/real");
    link("real", "devs/dev0/b/dev"); // a link named "dev" is no "dev" entry
    // The second reader makes facts_of() fall back to lstat(), which has to see the links as links
    // just as the listing does.
    for (const readdir_fn next : {static_cast<readdir_fn>(::readdir), &without_types}) {
        // A fresh list for each reader, since the returned count covers all that the list holds.
        devname_list nodes;
        EXPECT_EQ(usb_scan_devname(env(next), path("devs/dev0"), &nodes.list), 2);
        const auto names = node_names(nodes.list);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  (std::set<std::string>{"dev0", "ttyS1"}));
    }
}

TEST_F(SmallTree, OwnNodeComesWhenItsDevEntryIsListed)
{
    file("node0/dev");
    file("node0/sub/dev");
    devname_list nodes;
    ASSERT_EQ(usb_scan_devname(env(), path("node0"), &nodes.list), 2);
    // Found in listing order, held in reverse: "dev" listed first gives node0, then sub.
    const auto names = listing(path("node0"));
    // The walk records node0 when it meets the "dev" entry, not when it enters the directory, so
    // the expected order hangs on how the file system lists the two names.
    const bool dev_first =
        std::find(names.begin(), names.end(), "dev") < std::find(names.begin(), names.end(), "sub");
    EXPECT_EQ(node_names(nodes.list), dev_first ? (std::vector<std::string>{"sub", "node0"})
                                                : (std::vector<std::string>{"node0", "sub"}));
}

TEST_F(SmallTree, DevicesNeedDevAttributeAndANode)
{
    file("bus/3-1/dev"); // a device whose only "dev" holder begins with a digit
    // This directory's name begins with a digit as well, so the walk of 3-1 finds no node and
    // usb_scan_dev() drops the device.
    file("bus/3-1/3-1:1.0/dev");
    file("bus/3-2:1.0/ttyS3/dev"); // no "dev" attribute: no device, whatever lies below
    file("bus/3-3/dev");
    file("bus/3-3/3-3:1.0/ttyS4/dev");
    // This entry has both the attribute and a node, so its leading dot alone keeps it out.
    file("bus/.3-4/dev");
    file("bus/.3-4/ttyS5/dev");
    dev_list found;
    const devinfo_head none{};
    usb_scan_dir(env(), &found.list, &none, path("bus"));
    ASSERT_NE(found.list.head, nullptr);
    EXPECT_EQ(found.list.head->next, nullptr);
    EXPECT_EQ(node_names(found.list.head->devnames), std::vector<std::string>{"ttyS4"});
    // The tree has none of the attribute files the scan asks for; a device without attributes
    // still passes an empty selector list.
    EXPECT_EQ(found.list.head->info.head, nullptr);
}

TEST_F(SmallTree, PathsBeyondFiveHundredCharactersAreWalkedWhole)
{
    // Twelve names of 50 characters, each with a slash, add 612 characters to the path. None holds
    // a "dev" entry, so only ttyDEEP at the bottom gives a node.
    std::string deep = "bus/4-1";
    for (int i = 0; i < 12; ++i)
        deep += "/" + std::string(50, static_cast<char>('a' + i));
    file("bus/4-1/dev");
    file("bus/4-1/idVendor", "abcd\n");
    file(deep + "/ttyDEEP/dev", "188:7\n");
    ASSERT_GT(path(deep).size(), 600u);
    dev_list found;
    devinfo vendor = selector("idVendor", "abcd");
    const devinfo_head sel{&vendor};
    usb_scan_dir(env(), &found.list, &sel, path("bus"));
    ASSERT_NE(found.list.head, nullptr);
    const devname* n = found.list.head->devnames.head;
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->devname, "ttyDEEP");
    EXPECT_STREQ(n->dev, "188:7");
    // A cut path would show here as a smaller position, even if the name and the numbers were
    // right.
    EXPECT_EQ(n->pos, static_cast<int>(path(deep + "/ttyDEEP").size()));
}

TEST_F(SmallTree, AttributeTexts)
{
    // The zero byte case passes its length, 4, because a string built from the literal alone would
    // stop after "a". getstring() drops the line feed first, then ends the text at the zero byte.
    const struct {
        std::string content, want;
    } cases[] = {
        {"0403\n", "0403"},
        {"0403", "0403"},
        {"two\n\n", "two\n"}, // only one line feed is removed
        {"", ""},
        {std::string("a\0b\n", 4), "a"}, // the text ends at a zero byte
    };
    for (const auto& c : cases) {
        file("attr", c.content);
        const unique_text got = getstring(dir_.path(), "attr");
        // An empty file still gives a text; a null result means that the file could not be opened.
        ASSERT_TRUE(got) << c.content;
        EXPECT_EQ(std::string(got.get()), c.want) << c.content;
    }
    // Of the 301 bytes only the first 255 are read. The last of them is an x, so no line feed is
    // removed.
    file("long", std::string(300, 'x') + "\n");
    EXPECT_EQ(std::string(getstring(dir_.path(), "long").get()), std::string(255, 'x'));
    ::mkdir(path("unreadable").c_str(), 0755); // opens, but cannot be read: present, empty
    // A failed read counts as zero bytes, so the caller gets an empty text and not null.
    EXPECT_EQ(std::string(getstring(dir_.path(), "unreadable").get()), "");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0); // no writer: the open must not wait
    ::alarm(10);
    // With no writer the read returns zero bytes at once, which gives an empty text. If the open
    // did wait, the alarm would end the test program after ten seconds.
    EXPECT_EQ(std::string(getstring(dir_.path(), "fifo").get()), "");
    ::alarm(0);
    EXPECT_FALSE(getstring(dir_.path(), "missing"));
}

TEST(UsbDevMatch, EverySelectorNeedsAMatchingAttribute)
{
    // Built from the tail so that each record can point to the next. The list reads idVendor,
    // manufacturer, product; the variable names do not follow the attribute names.
    devinfo path{"product", "a/.b", nullptr};
    devinfo product{"manufacturer", "FTDI Ltd", &path};
    devinfo vendor{"idVendor", "0403", &product};
    const devinfo_head info{&vendor};
    // Selectors are joined by "and", also when they share a name: 04* and *03 both fit 0403, while
    // 0403 with 10c4 fails because one value cannot be both.
    const struct {
        std::vector<std::pair<const char*, const char*>> sel;
        int want;
    } cases[] = {
        {{}, 1},
        {{{"idVendor", "0403"}}, 1},
        {{{"idVendor", "04?3"}, {"manufacturer", "FTDI*"}}, 1},
        {{{"idvendor", "0403"}}, 0},                  // names are case-sensitive
        {{{"idVendor", "0403"}, {"serial", "*"}}, 0}, // an absent attribute never matches
        {{{"idVendor", "04*"}, {"idVendor", "*03"}}, 1},
        {{{"idVendor", "0403"}, {"idVendor", "10c4"}}, 0},
        {{{"manufacturer", "FTDI\\ Ltd"}}, 1}, // a backslash quotes the next character
        {{{"manufacturer", "ftdi*"}}, 0},
        {{{"product", "a*b"}}, 1}, // '*' matches '/' and a leading '.'
        {{{"", ""}}, 0},
    };
    for (const auto& c : cases) {
        // Sized before it is filled, because the records point at each other and a vector that
        // grew would move them.
        std::vector<devinfo> sel(c.sel.size());
        for (std::size_t i = 0; i < sel.size(); ++i)
            sel[i] = {c.sel[i].first, c.sel[i].second, i + 1 < sel.size() ? &sel[i + 1] : nullptr};
        // An empty vector has no first element to point at, so the list head is null and the match
        // succeeds with nothing to check.
        const devinfo_head head{sel.empty() ? nullptr : &sel[0]};
        EXPECT_EQ(usb_dev_match(&info, &head), c.want)
            << (c.sel.empty() ? "" : c.sel[0].first) << " " << c.sel.size();
    }
}

} // namespace
