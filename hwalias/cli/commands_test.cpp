// The parts of the hwalias command that decide: which selectors `new` writes, how it writes
// them, what `check` reports, and how texts are shown.
#include "commands.hpp"

#include "files.hpp"
#include "home.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>

using namespace hwalias;

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// A device with the attributes given as name/value pairs.
usb_device device(const std::string& name, const pairs& attributes)
{
    usb_device d;
    d.name = name;
    for (const auto& [key, value] : attributes)
        for (std::size_t i = 0; i < attribute_names.size(); ++i)
            if (key == attribute_names[i])
                d.attributes[i] = value;
    return d;
}

TEST(ChooseSelectors, SerialWhenUniqueElseKindElsePort)
{
    const pairs ftdi = {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A979L8FK"}};
    const pairs ch340 = {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"product", "USB2.0-Serial"}};
    const pairs ch340_ids = {{"idVendor", "1a86"}, {"idProduct", "7523"}};
    const pairs cp2102 = {{"idVendor", "10c4"}, {"idProduct", "ea60"}, {"serial", "0001"}};
    const pairs cp2102_named = {{"idVendor", "10c4"},
                                {"idProduct", "ea60"},
                                {"product", "Sensor bridge"},
                                {"serial", "0001"}};
    const pairs hub = {{"idVendor", "05e3"}, {"idProduct", "0608"}};
    const struct {
        const char* what;
        std::vector<usb_device> devices; // the first is the target
        pairs want;
        const char* port;    // the port line's glob, "" for none
        const char* note;    // a part of the note, "" for none
        const char* warning; // a part of the warning, "" for none
    } cases[] = {
        {"serial", {device("1-1", ftdi), device("1-2", hub)}, ftdi, "", "", ""},
        // Another kind with the same serial: the three together still pick the adapter.
        {"serial of another kind",
         {device("1-1", cp2102), device("1-2", {{"idVendor", "0403"}, {"serial", "0001"}})},
         cp2102,
         "",
         "",
         ""},
        {"no serial",
         {device("1-3", ch340), device("1-2", hub)},
         ch340_ids,
         "",
         "no serial number: a second 1a86:7523 adapter",
         ""},
        {"shared serial, product tells",
         {device("1-1", cp2102_named), device("1-2", cp2102)},
         cp2102_named,
         "",
         "1-2 has its serial number 0001 too",
         ""},
        // Only the place on the bus tells twins apart; the kind stays in the alias, so that
        // another adapter put into that socket does not take it.
        {"twins",
         {device("1-1.2", ch340), device("1-4", ch340)},
         ch340_ids,
         "1-1.2",
         "",
         "nothing but the USB port tells 1-1.2 from 1-4 (both have idVendor 1a86, idProduct "
         "7523, product USB2.0-Serial), so the alias names the port 1-1.2: it holds only while "
         "the adapter stays in that socket"},
        {"twins with one serial",
         {device("1-4", cp2102), device("1-1", cp2102)},
         cp2102,
         "1-4",
         "",
         "tells 1-4 from 1-1"},
        // The other device has a serial the target lacks: no selector can say "no serial".
        {"twin with a serial",
         {device("1-1", ch340), device("1-4",
                                       [&] {
                                           pairs p = ch340;
                                           p.emplace_back("serial", "X1");
                                           return p;
                                       }())},
         ch340_ids,
         "1-1",
         "",
         "from 1-4"},
    };
    for (const auto& c : cases) {
        const selector_choice got = choose_selectors(c.devices, 0);
        EXPECT_EQ(got.selectors, c.want) << c.what;
        EXPECT_EQ(got.port.value_or(""), c.port) << c.what;
        EXPECT_NE(got.note.find(c.note), std::string::npos) << c.what << ": " << got.note;
        EXPECT_EQ(got.note.empty(), *c.note == '\0') << c.what;
        EXPECT_NE(got.warning.find(c.warning), std::string::npos) << c.what << ": " << got.warning;
        EXPECT_EQ(got.warning.empty(), *c.warning == '\0') << c.what;
    }
}

TEST(AliasFileText, EveryTextIsMatchedExactlyAfterReading)
{
    // Each text written as a selector, read back as the reader reads it, must match that text
    // and not one that differs from it only where a glob or the reader would blur it.
    const struct {
        std::string value, line, near_miss;
    } cases[] = {
        {"A979L8FK", "serial=A979L8FK\n", "A979L8FKX"},
        {"A9*", "serial=A9\\*\n", "A9123"},
        {"a?[b]\\c", "serial=a\\?\\[b]\\\\c\n", "ax[b]\\c"},
        {"\"quoted\" text", "serial=\\\"quoted\" text\n", "quoted"},
        {" padded ", "serial=\" padded \"\n", "padded"},
        {"FT232R USB UART", "serial=FT232R USB UART\n", "FT232R USB"},
        {"two\nlines", "serial=two?lines\n", "two"},
        // Control characters, a C1 control and a byte of no UTF-8 become '?': the file stays
        // plain text, and nothing of it can command the terminal it is shown on.
        {"tab\there", "serial=tab?here\n", "tabhere"},
        {"A\x1b[2J\x1b]0;owned\x07", "serial=A?\\[2J?]0;owned?\n", "A[2J]0;owned"},
        {"csi\xc2\x9b"
         "2J",
         "serial=csi??2J\n", "csi2J"},
        {"bad\xff", "serial=bad?\n", "bad"},
        {"Müller GmbH", "serial=Müller GmbH\n", "Muller GmbH"},
    };
    for (const auto& c : cases) {
        const std::string text = alias_file_text({{"serial", c.value}});
        EXPECT_EQ(text, c.line) << c.value;
        alias_settings set;
        selector_list sel;
        parse_text(text, set, sel.list);
        ASSERT_NE(sel.list.head, nullptr) << c.value;
        EXPECT_STREQ(sel.list.head->name, "serial");
        const std::string glob = sel.list.head->value;
        EXPECT_TRUE(passes(device("d", {{"serial", c.value}}), "serial", glob)) << c.value;
        EXPECT_FALSE(passes(device("d", {{"serial", c.near_miss}}), "serial", glob)) << c.value;
    }
    EXPECT_EQ(alias_file_text({{"idVendor", "0403"}, {"idProduct", "6001"}}),
              "idVendor=0403\nidProduct=6001\n");
}

// A device with `nodes` (the first is the one an alias without a dev line gives), all its own.
usb_device with_nodes(usb_device d, std::vector<std::string> nodes)
{
    d.nodes = nodes;
    d.own_nodes = std::move(nodes);
    return d;
}

// `d` with the interfaces given as number and nodes, in listing order.
usb_device with_interfaces(usb_device d,
                           std::vector<std::pair<std::string, std::vector<std::string>>> numbered)
{
    for (auto& [number, nodes] : numbered)
        d.interfaces.push_back({d.name + ":1." + number, number, std::move(nodes)});
    return d;
}

TEST(PlanNew, DevInterfaceAndPortLinesOnlyWhereNeeded)
{
    const usb_device cp2102n = with_interfaces(
        with_nodes(device("1-1", {{"idVendor", "10c4"}, {"idProduct", "ea60"}, {"serial", "7e4f"}}),
                   {"gpiochip4", "ttyUSB3"}),
        {{"00", {"gpiochip4", "ttyUSB3"}}});
    const usb_device ftdi = with_nodes(
        device("1-2", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A979L8FK"}}),
        {"ttyUSB0"});
    const usb_device modem = with_interfaces(
        with_nodes(device("1-3", {{"idVendor", "1bc7"}, {"idProduct", "1201"}, {"serial", "35"}}),
                   {"ttyACM2", "ttyACM1", "ttyACM0"}),
        {{"00", {"ttyACM0"}}, {"01", {}}, {"02", {"ttyACM1"}}, {"03", {}}, {"04", {"ttyACM2"}}});
    const pairs twin = {{"idVendor", "1a86"}, {"idProduct", "7523"}};
    const usb_device twin_a = with_nodes(device("1-4", twin), {"ttyUSB5"});
    const usb_device twin_b = with_nodes(device("1-5", twin), {"ttyUSB6"});
    // Two quad bridges alike: their GPIO chip beside the first port.
    const pairs cp2108 = {{"idVendor", "10c4"}, {"idProduct", "ea71"}, {"serial", "0001"}};
    const usb_device quad_a = with_interfaces(
        with_nodes(device("1-6.1", cp2108), {"ttyUSB10", "gpiochip2", "ttyUSB9", "ttyUSB8"}),
        {{"00", {"ttyUSB8", "gpiochip2"}}, {"01", {"ttyUSB9"}}, {"02", {"ttyUSB10"}}});
    const usb_device quad_b =
        with_interfaces(with_nodes(device("1-6.2", cp2108), {"ttyUSB11", "ttyUSB12"}),
                        {{"00", {"ttyUSB11"}}, {"01", {"ttyUSB12"}}});
    // Two ports on one interface, as some multi-port drivers make them, and a port that lies
    // below none.
    const usb_device one_interface =
        with_interfaces(with_nodes(device("1-7", {{"idVendor", "1608"}, {"idProduct", "0001"}}),
                                   {"ttyUSB21", "ttyUSB20"}),
                        {{"00", {"ttyUSB21", "ttyUSB20"}}});
    const usb_device no_interface =
        with_nodes(device("1-8", {{"idVendor", "0c52"}}), {"ttyUSB31", "ttyUSB30"});
    const usb_device root_hub = with_nodes(device("usb1", {{"idVendor", "1d6b"}}), {"usb1"});
    const std::vector<usb_device> machine = {cp2102n,      ftdi,    modem,  twin_a,
                                             twin_b,       quad_a,  quad_b, one_interface,
                                             no_interface, root_hub};
    const sources src{"/etc/hwalias.d", "/sys/bus/usb/devices", {nullptr, "/dev"}};
    const struct {
        new_request r;
        const char* text;    // the alias file, "" when refused
        const char* refusal; // a part of the refusal
    } cases[] = {
        {{"gps", "/dev/ttyUSB3"}, "idVendor=10c4\nidProduct=ea60\nserial=7e4f\ndev=ttyUSB*\n", ""},
        {{"ftdi", "ttyUSB0"}, "idVendor=0403\nidProduct=6001\nserial=A979L8FK\n", ""},
        {{"modem", "ttyACM1"}, "idVendor=1bc7\nidProduct=1201\nserial=35\ninterface=02\n", ""},
        {{"twin", "ttyUSB6"}, "idVendor=1a86\nidProduct=7523\nport=1-5\n", ""},
        {{"q", "ttyUSB8"},
         "idVendor=10c4\nidProduct=ea71\nserial=0001\nport=1-6.1\ninterface=00\ndev=ttyUSB*\n",
         ""},
        {{"q", "ttyUSB10"},
         "idVendor=10c4\nidProduct=ea71\nserial=0001\nport=1-6.1\ninterface=02\n",
         ""},
        {{"q", "ttyUSB12"},
         "idVendor=10c4\nidProduct=ea71\nserial=0001\nport=1-6.2\ninterface=01\n",
         ""},
        {{"one", "ttyUSB20"}, "", "1-7 has the nodes ttyUSB21 ttyUSB20 on its interface 00"},
        {{"none", "ttyUSB30"}, "", "and ttyUSB30 lies below none of its interfaces"},
        {{"none", "ttyUSB31"}, "", "no alias can keep ttyUSB31"},
        {{"hub", "usb1"}, "", "usb1 is the root hub usb1"},
        {{"x", "gpiochip5"}, "", "gpiochip5 is no node of a USB device here"},
        {{"a/b", "ttyUSB0"}, "", "cannot be an alias name"},
        {{"mine", "ttyUSB0", true}, "", "HOME is not set"},
    };
    for (const auto& c : cases) {
        const new_plan p = plan_new(src, machine, std::nullopt, c.r);
        EXPECT_EQ(p.refusal.empty() ? p.text : "", c.text) << c.r.node << ": " << p.refusal;
        EXPECT_NE(p.refusal.find(c.refusal), std::string::npos) << c.r.node << ": " << p.refusal;
        if (p.refusal.empty()) {
            EXPECT_EQ(p.path, "/etc/hwalias.d/" + c.r.name + ".conf");
        }
    }
    EXPECT_EQ(plan_new(src, machine, "/home/u/.hwalias.d", {"g", "ttyUSB3", true}).path,
              "/home/u/.hwalias.d/g.conf");
    EXPECT_EQ(plan_new(src, std::nullopt, std::nullopt, {"g", "ttyUSB3"}).refusal,
              "cannot read the USB devices in /sys/bus/usb/devices");
}

TEST(NonTerminalNote, NamesTheDevLineThatGivesTheTerminalNode)
{
    const std::vector<usb_device> machine = {
        with_nodes(device("1-1", {}), {"gpiochip4", "ttyUSB3"}),
        with_nodes(device("1-2", {}), {"hidraw1", "event7", "ttyACM0"}),
        with_nodes(device("1-3", {}), {"hidraw5"}),
    };
    EXPECT_EQ(non_terminal_note(machine, "ttyUSB3"), std::nullopt);
    EXPECT_EQ(non_terminal_note(machine, "gpiochip4"),
              "gpiochip4, no terminal node: portcall cannot use it as a line; add the line "
              "dev=ttyUSB* to get ttyUSB3 of 1-1");
    EXPECT_EQ(non_terminal_note(machine, "hidraw1"),
              "hidraw1, no terminal node: portcall cannot use it as a line; add the line "
              "dev=ttyACM* to get ttyACM0 of 1-2");
    EXPECT_EQ(non_terminal_note(machine, "hidraw5"),
              "hidraw5, no terminal node: portcall cannot use it as a line, and 1-3 has no "
              "terminal node");
}

// Directory listings in name order, ascending or descending, so that a test can choose which
// node of a device the walk finds last (the one an alias without a dev line gives).
bool descending = false;
std::map<DIR*, std::pair<std::vector<dirent>, std::size_t>> listings;

dirent* in_name_order(DIR* d)
{
    auto it = listings.find(d);
    if (it == listings.end()) {
        std::vector<dirent> all;
        while (const dirent* e = ::readdir(d))
            all.push_back(*e);
        std::sort(all.begin(), all.end(), [](const dirent& a, const dirent& b) {
            return (std::strcmp(a.d_name, b.d_name) < 0) != descending;
        });
        it = listings.emplace(d, std::pair{std::move(all), 0}).first;
    }
    auto& [entries, next] = it->second;
    if (next == entries.size()) {
        listings.erase(it); // the walks read every listing to its end before closing it
        return nullptr;
    }
    return &entries[next++];
}

TEST(CompositeFixtures, NodeThatIsNoTerminalIsNamedWithTheLineThatFixesIt)
{
    const struct {
        const char* manifest;
        bool descending; // the order that makes the walk find the tty first, so it comes last
        const char* selectors;
        const char* given; // what an alias without a dev line gives
        const char* fix;
    } cases[] = {
        {"cp2102n-gpio.manifest", true,
         "idVendor=10c4\nidProduct=ea60\nserial=a4b2c7e1f0d3ea11b5e2c1a7d9f31c62\n", "gpiochip4",
         "gpiochip4, no terminal node: portcall cannot use it as a line; add the line "
         "dev=ttyUSB* to get ttyUSB3 of 1-1"},
        {"cdc-hid-board.manifest", false, "idVendor=2341\nidProduct=8036\n", "mouse1",
         "mouse1, no terminal node: portcall cannot use it as a line; add the line dev=ttyACM* "
         "to get ttyACM0 of 1-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        descending = c.descending;
        const test_support::temp_dir tmp("hwalias-cli");
        const test_support::scoped_home home(tmp.path() + "/home");
        ASSERT_EQ(
            fixtures::build_tree_from_file(fixtures::fixture_path(c.manifest), tmp.path() + "/sys"),
            "");
        const sources src{tmp.path() + "/etc",
                          tmp.path() + "/sys/bus/usb/devices",
                          {in_name_order, tmp.path() + "/dev"}};
        test_support::write_file(tmp.path() + "/etc/raw.conf", c.selectors);

        output o;
        EXPECT_EQ(show_command(src, "raw", o), exit_ok);
        EXPECT_NE(o.out.find("\nportcall opens " + src.scan.dev_dir + "/" + c.given +
                             "\nwarning: the alias gives " + c.fix + "\n"),
                  std::string::npos)
            << o.out;
        o = {};
        EXPECT_EQ(check_command(src, {"raw"}, o), exit_no);
        EXPECT_EQ(o.out, src.alias_dir + "/raw.conf: the alias gives " + std::string(c.fix) + "\n");
        o = {};
        EXPECT_EQ(list_command(src, false, o), exit_ok);
        EXPECT_NE(o.out.find(std::string("\n    alias gives   ") + c.given + " (not in "),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(", no terminal node: dev=tty"), std::string::npos) << o.out;

        // new writes the dev line, and the file proves itself in the same listing order.
        o = {};
        const std::string node =
            std::string(c.fix).substr(std::string(c.fix).find(" to get ") + 8, 7);
        EXPECT_EQ(new_command(src, {"fixed", node}, o), exit_ok) << o.err;
        o = {};
        EXPECT_EQ(check_command(src, {"fixed"}, o), exit_ok) << o.out;
    }
}

TEST(CheckAliasText, ClassicMistakes)
{
    const std::vector<std::string> here = {"serial", "product", "idProduct", "idVendor"};
    const struct {
        std::string text;
        std::vector<std::pair<int, std::string>> want; // line and a part of what is said
    } cases[] = {
        {"idVendor=0403\nserial=A979L8FK\ndev=ttyUSB*\n", {}},
        {"idVendor=0403\r\nserial=\"A9\"\r\n\r\n", {{1, "carriage return"}}},
        {"class=usb\r\n", {{1, "carriage return"}, {1, "class \"usb\\r\" scans nothing"}}},
        {"idVendor = 0403\n",
         {{1, "blank around the key \"idVendor \""},
          {1, "blank after '='"},
          {1, "selector \"idVendor \" can never hold"}}},
        {"serial=A9 \n", {{1, "blank at the end of the value"}}},
        {"serial=\t\"A9\"\n", {{1, "the quote after it is no opening quote"}}},
        {"# serial=A9\n; note\n// idVendor=0403\n",
         {{1, "no comments: this line is a selector on \"# serial\""},
          {2, "no comments: this line is ignored only because it has no '='"},
          {3, "no comments"}}},
        {"idVendor 0403\n\n", {{1, "no '=' in the line"}}},
        {"serial=\"A9\n", {{1, "quote without its closing quote"}}},
        {"serial=\"A9\" # mine\n", {{1, "text after the closing quote is not read: \" # mine\""}}},
        {std::string("idVendor=0403\nserial=A9\0junk\n", 29), {{2, "zero byte"}}},
        {"serial=" + std::string(600, 'x') + "\n", {{1, "only the first 511 bytes"}}},
        // Cut within line 3: what follows the cut, line 4 too, is never seen.
        {"idVendor=0403\nproduct=" + std::string(480, 'p') + "\nserial=A979L8FK\nbcdDevice=1\n",
         {{3, "only the first 511 bytes"}}},
        {"class=USB\n", {{1, "class USB scans nothing"}}},
        {"idvendor=0403\n", {{1, "case-sensitive: idVendor?"}}},
        {"bcdDevice=0600\n", {{1, "selectors match only serial, manufacturer"}}},
        {"manufacturer=FTDI\n", {{1, "no USB device of this machine has manufacturer"}}},
        {"=\n", {{1, "selector \"\" can never hold"}}},
        {"", {{0, "empty"}}},
    };
    for (const auto& c : cases) {
        const std::vector<finding> got = check_alias_text(c.text, here);
        std::string said;
        for (const finding& f : got)
            said += std::to_string(f.line) + ": " + f.what + "\n";
        EXPECT_EQ(got.size(), c.want.size()) << c.text << said;
        for (std::size_t i = 0; i < std::min(got.size(), c.want.size()); ++i) {
            EXPECT_EQ(got[i].line, c.want[i].first) << c.text << said;
            EXPECT_NE(got[i].what.find(c.want[i].second), std::string::npos) << c.text << said;
        }
    }
}

TEST(Shown, PlainTextsAsTheyAreOthersQuotedExactly)
{
    const struct {
        std::string text, want;
    } cases[] = {
        {"A979L8FK", "A979L8FK"},
        {"0000:00:1a.0", "0000:00:1a.0"},
        {"Arduino (www.arduino.cc)", "\"Arduino (www.arduino.cc)\""},
        {"", "\"\""},
        {"usb\r", "\"usb\\r\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"Müller", "\"Müller\""},
        {std::string("\x01\xff", 2), "\"\\x01\\xff\""},
        {"\xc3(", "\"\\xc3(\""},                       // no valid UTF-8
        {"\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},       // an overlong form
        {"\x1b[2J\xc2\x9b", "\"\\x1b[2J\\xc2\\x9b\""}, // ESC and a C1 control (CSI)
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.text), c.want) << c.want;
}

} // namespace
