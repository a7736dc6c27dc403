// Alias file reading: where the file is found, and what its lines yield.
#include "internal.hpp"

#include "files.hpp"
#include "home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hwalias;

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// What one parse call gave.
struct parsed {
    int result;
    alias_settings set;
    pairs selectors; // in list order
};

// Points HOME at a temporary directory for the test and puts the old value back afterwards.
class AliasFile : public ::testing::Test {
  protected:
    std::string etc() const { return dir_.path() + "/etc"; }
    std::string home() const { return dir_.path() + "/home"; }
    void system_file(const std::string& name, const std::string& text)
    {
        test_support::write_file(etc() + "/" + name + ".conf", text);
    }
    void home_file(const std::string& name, const std::string& text)
    {
        test_support::write_file(home() + "/.hwalias.d/" + name + ".conf", text);
    }

    parsed run(const std::string& name, const std::string& alias_dir)
    {
        parsed p;
        selector_list sel;
        // Every call starts the settings afresh.
        p.set = {"stale", "stale", "stale", "stale", "stale"};
        p.result = parse(alias_dir, name, p.set, sel.list);
        for (const devinfo* i = sel.list.head; i != nullptr; i = i->next)
            p.selectors.emplace_back(i->name, i->value);
        return p;
    }
    parsed run(const std::string& name) { return run(name, etc()); }

    test_support::temp_dir dir_;
    test_support::scoped_home home_{home()};
};

TEST_F(AliasFile, LinesToSettingsAndSelectors)
{
    using opt = std::optional<std::string>;
    const struct {
        std::string text;
        opt class_, devpattern, constdev, port, interface;
        pairs selectors;
    } cases[] = {
        {"class=usb\ndev=ttyUSB*\ndevname=sensor1\nidVendor=0403\nserial=A9*\n",
         "usb",
         "ttyUSB*",
         "sensor1",
         {},
         {},
         {{"serial", "A9*"}, {"idVendor", "0403"}}},
        {"idVendor=0403", {}, {}, {}, {}, {}, {{"idVendor", "0403"}}}, // no final line feed
        {"class =usb\ndev= tty*\n", {}, " tty*", {}, {}, {}, {{"class ", "usb"}}},
        {"product=\"FT232R USB\" trailing\nserial=\"A9\n",
         {},
         {},
         {},
         {},
         {},
         {{"serial", "A9"}, {"product", "FT232R USB"}}},
        {"product=a=b\n", {}, {}, {}, {}, {}, {{"product", "a=b"}}},
        {"dev=ttyUSB0\ndev=ttyUSB1\nserial=x\nserial=y\n",
         {},
         "ttyUSB1",
         {},
         {},
         {},
         {{"serial", "y"}, {"serial", "x"}}},
        {"=\n", {}, {}, {}, {}, {}, {{"", ""}}},
        {"\n\nno equals sign\n# note=x\n", {}, {}, {}, {}, {}, {{"# note", "x"}}},
        {"class=usb\r\nserial=\"A9\"\r\ndev=tty*\r\n",
         "usb\r",
         "tty*\r",
         {},
         {},
         {},
         {{"serial", "A9"}}}, // carriage returns stay in unquoted values
        {std::string("idVendor=0403\n\0serial=x\n", 24),
         {},
         {},
         {},
         {},
         {},
         {{"idVendor", "0403"}}},
        {"devname=\n", {}, {}, "", {}, {}, {}},
        // The place of a device and the interface of a port are settings: the last line wins,
        // quotes and carriage returns as for dev.
        {"idVendor=10c4\nport=1-1.2\ninterface=02\n",
         {},
         {},
         {},
         "1-1.2",
         "02",
         {{"idVendor", "10c4"}}},
        {"port=1-1\nport=1-4\ninterface=00\ninterface=0[13]\n", {}, {}, {}, "1-4", "0[13]", {}},
        {"port=\"1-1.2\"\r\ninterface=\"02\"\r\n", {}, {}, {}, "1-1.2", "02", {}},
        {"port=1-1.2\r\ninterface=02\r\n", {}, {}, {}, "1-1.2\r", "02\r", {}},
        {"port=\ninterface=\n", {}, {}, {}, "", "", {}},
        // Keys are whole and exact: these are selectors.
        {"port =1-1\nInterface=02\n", {}, {}, {}, {}, {}, {{"Interface", "02"}, {"port ", "1-1"}}},
    };
    for (const auto& c : cases) {
        system_file("sensor1", c.text);
        const parsed p = run("sensor1");
        EXPECT_EQ(p.result, 0) << c.text;
        EXPECT_EQ(p.set.class_, c.class_) << c.text;
        EXPECT_EQ(p.set.devpattern, c.devpattern) << c.text;
        EXPECT_EQ(p.set.constdev, c.constdev) << c.text;
        EXPECT_EQ(p.set.port, c.port) << c.text;
        EXPECT_EQ(p.set.interface, c.interface) << c.text;
        EXPECT_EQ(p.selectors, c.selectors) << c.text;
    }
}

TEST_F(AliasFile, OnlyTheFirst511BytesAreRead)
{
    // Byte 511 falls inside the value of the second line; the third line is never seen.
    const std::string first = "a=" + std::string(497, 'x') + "\n"; // 500 bytes
    system_file("big", first + "b=0123456789abcdef\nc=never\n");
    EXPECT_EQ(run("big").selectors, (pairs{{"b", "012345678"}, {"a", std::string(497, 'x')}}));
}

TEST_F(AliasFile, SystemFileFirstThenHome)
{
    system_file("both", "where=etc\n");
    home_file("both", "where=home\n");
    home_file("homeonly", "where=home\n");
    system_file("empty", "");
    home_file("empty", "where=home\n");
    ::mkdir((etc() + "/adir.conf").c_str(), 0755);
    home_file("adir", "where=home\n");
    const struct {
        const char* name;
        int result;
        pairs selectors;
    } cases[] = {
        {"both", 0, {{"where", "etc"}}},
        {"homeonly", 0, {{"where", "home"}}},
        {"empty", -2, {}}, // an empty system file hides the home file
        {"adir", -2, {}},  // so does one that cannot be read
        {"none", -1, {}},
    };
    for (const auto& c : cases) {
        const parsed p = run(c.name);
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.selectors, c.selectors) << c.name;
        if (c.result != 0) {
            EXPECT_FALSE(p.set.class_ || p.set.devpattern || p.set.constdev || p.set.port ||
                         p.set.interface)
                << c.name;
        }
    }
    ::unsetenv("HOME");
    EXPECT_EQ(run("homeonly").result, -1);
    EXPECT_EQ(run("both").result, 0);
}

TEST_F(AliasFile, NoRegularFileIsReadAndNoneMakesItWait)
{
    // A FIFO without a writer and a terminal without input would each hold a read (or, for the
    // FIFO, the open) for ever; the alarm ends a test that waits.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    ::mkdir(etc().c_str(), 0755);
    ASSERT_EQ(::mkfifo((etc() + "/fifo.conf").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(::ptsname(terminal), (etc() + "/tty.conf").c_str()), 0);
    ::alarm(10);
    for (const char* name : {"fifo", "tty"}) {
        home_file(name, "where=home\n");
        const parsed p = run(name);
        EXPECT_EQ(p.result, -2) << name; // there, but unreadable: it hides the home file
        EXPECT_TRUE(p.selectors.empty()) << name;
        EXPECT_EQ(read_alias_file(etc(), name).path, etc() + "/" + name + ".conf") << name;
    }
    ::alarm(0);
    ::close(terminal);
}

TEST_F(AliasFile, SelectorsGoInFrontOfTheCallersList)
{
    system_file("s", "a=1\nb=2\n");
    selector_list sel;
    test_support::write_file(etc() + "/first.conf", "z=0\n");
    alias_settings set;
    ASSERT_EQ(parse(etc(), "first", set, sel.list), 0);
    ASSERT_EQ(parse(etc(), "s", set, sel.list), 0);
    pairs got;
    for (const devinfo* i = sel.list.head; i != nullptr; i = i->next)
        got.emplace_back(i->name, i->value);
    EXPECT_EQ(got, (pairs{{"b", "2"}, {"a", "1"}, {"z", "0"}}));
}

TEST_F(AliasFile, LongPathsAreOpenedWhole)
{
    // Paths past 255 characters: a long alias name, a deep alias directory, a deep HOME.
    const std::string long_name(240, 'n');
    std::string deep = dir_.path() + "/deep";
    for (int i = 0; i < 5; ++i)
        deep += "/" + std::string(60, static_cast<char>('a' + i));
    system_file(long_name, "where=etc\n");
    test_support::write_file(deep + "/s.conf", "where=deep\n");
    test_support::write_file(deep + "/.hwalias.d/h.conf", "where=deephome\n");
    ASSERT_GT((etc() + "/" + long_name + ".conf").size(), 255u);
    EXPECT_EQ(run(long_name).selectors, (pairs{{"where", "etc"}}));
    EXPECT_EQ(run("s", deep).selectors, (pairs{{"where", "deep"}}));
    ::setenv("HOME", deep.c_str(), 1);
    EXPECT_EQ(run("h").selectors, (pairs{{"where", "deephome"}}));
}

} // namespace
