// hwalias show: what an alias file says, what the reader makes of it, and which device and node
// it gives today; when none, why, device by device.
#include "commands.hpp"

#include <algorithm>
#include <tuple>

#include <sys/stat.h>

namespace hwalias {
namespace {

// Explains what an alias resolves to and why. show_command reads and parses the alias file, prints
// its settings, and gathers the selectors and the last port line into one list of selector_line in
// file order. holds tests a device against one such line; it decides which devices are listed as
// passing and, through failure, the reasons explain_failures prints when none is. Unless the
// command stops early, its verdict and exit code come from lookup, not from that list.
bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a dangling link counts as existing; any error, not
    // just a missing file, gives false.
    return ::lstat(path.c_str(), &st) == 0;
}

// A line that a device must pass: a selector, or the port line.
struct selector_line {
    int number;
    // Views that own nothing: the text of the alias file must outlive the selector_line.
    std::string_view key, glob;
    bool port = false;
};

bool holds(const usb_device& d, const selector_line& s)
{
    // The port is matched against the device's place, not an attribute: passes looks only at
    // attribute_names, which has no "port".
    return s.port ? in_port(d, s.glob) : passes(d, s.key, s.glob);
}

// Why `d` fails the line, or nothing when it passes.
std::optional<std::string> failure(const usb_device& d, const selector_line& s)
{
    // Asking holds first keeps the reason in step with the list of passing devices; the steps
    // below only word a failure already found.
    if (holds(d, s))
        return std::nullopt;
    const std::string where = "line " + std::to_string(s.number) + ": ";
    if (s.port)
        return where + "port is " + shown(d.name) + ", not " + shown(s.glob);
    const std::string key = shown(s.key);
    // Must come before the attribute is read: attribute() gives an empty optional for an unknown
    // name too, so a mistyped key would be reported as a value the device lacks.
    if (!attribute_index(s.key))
        return where + key + " is no attribute a selector can match";
    const std::optional<std::string>& value = d.attribute(s.key);
    if (!value)
        return where + "has no " + key;
    return where + key + " is " + shown(*value) + ", not " + shown(s.glob);
}

std::string nodes_text(const std::vector<std::string>& nodes)
{
    if (nodes.empty())
        return "no node";
    std::string text = "nodes";
    for (const std::string& n : nodes)
        text += " " + shown(n);
    return text;
}

// The nodes of `d` that the alias can give: with an interface line, which interfaces match and
// the nodes below them.
std::string nodes_text(const usb_device& d, const std::optional<std::string>& interface)
{
    // Without an interface line the alias may give any node of the device, so all are shown.
    if (!interface)
        return nodes_text(d.nodes);
    // The numbers in order; the nodes in the order the lookup takes them.
    const auto numbers = [](std::vector<std::string> of) {
        // Sorts its own copy, so the caller's vector keeps its order. Sorting as text is enough
        // for two-digit hex numbers: "09" comes before "0a".
        std::sort(of.begin(), of.end());
        std::string text;
        for (const std::string& n : of)
            text += " " + shown(n);
        return text;
    };
    std::vector<std::string> matched;
    for (const usb_interface* i : matching_interfaces(d, *interface))
        matched.push_back(i->number);
    if (matched.empty()) {
        // Lists what the device does have, so the user can correct the line: interface 02 on a
        // device with 00 and 01 gives "no interface matches 02: it has 00 01".
        std::vector<std::string> all;
        for (const usb_interface& i : d.interfaces)
            all.push_back(i.number);
        return "no interface matches " + shown(*interface) +
               (all.empty() ? ", it has none" : ": it has" + numbers(all));
    }
    // One match with one node reads "interface 00: nodes ttyUSB0"; a matching interface with
    // nothing below it ends in "no node".
    return (matched.size() == 1 ? "interface" : "interfaces") + numbers(matched) + ": " +
           nodes_text(interface_nodes(d, *interface));
}

void add_row(std::string& out, std::string_view label, const std::string& value)
{
    // The qualified name is needed: this three-argument function hides the one in hwalias from an
    // unqualified call.
    hwalias::add_row(out, 0, 12, label, value);
}

// Why no device passes: each device's first failing selector, closest devices first.
void explain_failures(const std::vector<usb_device>& devices,
                      const std::vector<selector_line>& selectors, output& o)
{
    struct candidate {
        const usb_device* d;
        // Counts every line that passes, also those after the first failure, so it measures
        // closeness and not how far the checks got.
        std::size_t passed;
        std::string why;
    };
    std::vector<candidate> candidates;
    for (const usb_device& d : devices) {
        candidate c{&d, 0, ""};
        for (const selector_line& s : selectors) {
            if (std::optional<std::string> why = failure(d, s)) {
                if (c.why.empty())
                    c.why = *why;
            } else {
                ++c.passed;
            }
        }
        candidates.push_back(std::move(c));
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        // passed is compared with a and b swapped, which puts higher counts first. On a tie,
        // devices with nodes come first, as false sorts before true, and then names ascend.
        return std::tuple(b.passed, a.d->nodes.empty(), a.d->name) <
               std::tuple(a.passed, b.d->nodes.empty(), b.d->name);
    });
    o.out += "no device passes every selector; closest first:\n";
    for (const candidate& c : candidates)
        o.out += "  " + c.d->name + " (" + vendor_product(*c.d) + ", " + nodes_text(c.d->nodes) +
                 "): " + c.why + "\n";
    if (candidates.empty())
        o.out += "  (no USB device at all)\n";
    // A device that fails only the port line may be the adapter, put into another socket.
    const auto port = std::find_if(selectors.begin(), selectors.end(),
                                   [](const selector_line& s) { return s.port; });
    if (port == selectors.end())
        return;
    std::string elsewhere;
    std::size_t count = 0;
    // One line short of all, with the port not holding, means the port is the only failure: of
    // three lines, passed is 2. The count includes the port line, so selectors must contain it.
    for (const candidate& c : candidates)
        if (c.passed + 1 == selectors.size() && !holds(*c.d, *port)) {
            elsewhere += (elsewhere.empty() ? "" : ", ") + c.d->name;
            ++count;
        }
    if (count > 0)
        o.out += elsewhere + (count == 1 ? " passes" : " pass") + " every line but the port " +
                 shown(port->glob) + ": if " + (count == 1 ? "it" : "one of them") +
                 " is the adapter, it was moved to another socket; an alias with a port line "
                 "holds only while the adapter stays in its socket\n";
}

} // namespace

int show_command(const sources& src, std::string_view arg, output& o)
{
    const std::string name{alias_name(arg)};
    const std::string system_path = system_alias_path(src.alias_dir, name);
    const std::optional<std::string> home_path = home_alias_path(name);
    const alias_text file = read_alias_file(src.alias_dir, name);
    // Only -1 means that neither place gave a file; other nonzero results still carry a path and
    // are reported further down, after the path row.
    if (file.result == -1) {
        o.err += "hwalias: no alias file for " + shown(name) + ": no " + system_path +
                 (home_path ? ", no " + *home_path : ", and HOME is not set") + "\n";
        return exit_no_alias_file;
    }
    add_row(o.out, "alias file", file.path);
    // A system file wins over a home file of the same name, so edits to the hidden one would have
    // no effect. In the other case a system file exists but the home one was used, hence the note
    // that it cannot be opened.
    if (file.path == system_path && home_path && exists(*home_path))
        add_row(o.out, "", "(it hides " + *home_path + ")");
    else if (file.path != system_path && exists(system_path))
        add_row(o.out, "", "(" + system_path + " cannot be opened)");
    if (file.result != 0) {
        add_row(o.out, "", "is empty, cannot be read or is no regular file: no alias");
        return exit_no_alias_file;
    }

    alias_settings set;
    selector_list sel;
    parse_text(file.data, set, sel.list);
    const std::optional<std::string>& class_ = set.class_;
    const std::optional<std::string>& devpattern = set.devpattern;
    const std::optional<std::string>& constdev = set.constdev;
    std::vector<selector_line> selectors;
    std::optional<selector_line> port; // the last port line, the one that counts
    // Walks the lines again because the output needs line numbers. Each selector line is kept,
    // even with a repeated key, and a device must pass them all; a later port line replaces an
    // earlier one.
    for (const alias_line& line : alias_lines(file.data)) {
        if (line.has_equals && !is_setting_key(line.key))
            selectors.push_back({line.number, line.key, line.value});
        else if (line.has_equals && line.key == key_port)
            port = selector_line{line.number, line.key, line.value, true};
    }
    // Taken before the port line joins the list, so an alias with only a port line still gets the
    // row saying it has no selectors.
    const std::size_t selector_count = selectors.size();
    if (port) {
        selectors.push_back(*port);
        std::stable_sort(selectors.begin(), selectors.end(),
                         [](const auto& a, const auto& b) { return a.number < b.number; });
    }

    // A missing class line counts as usb. For another class, the device listing is skipped and
    // only the result of lookup is reported.
    const bool usb = class_.value_or(std::string(usb_class)) == usb_class;
    const std::string usb_text{usb_class};
    add_row(o.out, key_class,
            class_ ? shown(*class_) + (usb ? "" : ": scans nothing, only " + usb_text + " does")
                   : usb_text + " (no class line)");
    add_row(o.out, key_dev, devpattern ? shown(*devpattern) : "(no dev line: the first node)");
    add_row(o.out, key_devname, constdev ? shown(*constdev) : "(none)");
    if (port)
        add_row(o.out, key_port,
                "line " + std::to_string(port->number) + ": " + shown(port->glob) +
                    " (the device's place on the bus: only a device there passes)");
    if (set.interface)
        add_row(o.out, key_interface,
                shown(*set.interface) + " (only the nodes below an interface of that number)");
    for (const selector_line& s : selectors)
        if (!s.port)
            add_row(o.out, "selector",
                    "line " + std::to_string(s.number) + ": " + shown(s.key) + " = " +
                        shown(s.glob));
    if (selector_count == 0)
        add_row(o.out, "selector", "(none: every USB device passes)");

    const answer a = lookup(name.c_str(), src);
    const std::optional<std::vector<usb_device>> devices = usb_devices(src);
    // An unreadable directory is an error here, unlike a readable one without devices, which goes
    // on to explain_failures. The rows describing the file are already in the output.
    if (usb && !devices) {
        o.err += "hwalias: cannot read the USB devices in " + src.usb_devices + "\n";
        return exit_no;
    }
    if (usb) {
        // In the order of a scan's result: the device listed last comes first.
        std::vector<const usb_device*> passing;
        for (auto d = devices->rbegin(); d != devices->rend(); ++d)
            if (std::all_of(selectors.begin(), selectors.end(),
                            [&](const selector_line& s) { return holds(*d, s); }))
                passing.push_back(&*d);
        if (passing.empty()) {
            explain_failures(*devices, selectors, o);
        } else {
            o.out += port ? "devices in that port that pass every selector:\n"
                          : "devices that pass every selector:\n";
            for (const usb_device* d : passing)
                o.out += "  " + d->name + " (" + vendor_product(*d) + ", " +
                         nodes_text(*d, set.interface) + ")\n";
            // Devices pass but lookup gave no node. The narrowest cause is named first: with both
            // a dev and an interface line, the dev pattern gets the blame.
            if (a.result <= 0 && devpattern)
                o.out += "no node of these matches dev " + shown(*devpattern) + "\n";
            else if (a.result <= 0 && set.interface)
                o.out += "none of them has a node below an interface that matches " +
                         shown(*set.interface) + "\n";
            else if (a.result <= 0)
                o.out += "none of them has a node\n";
        }
    }
    if (a.result > 0) {
        o.out += "portcall opens " + src.scan.dev_dir + "/" + a.text + "\n";
        if (const auto note = non_terminal_note(*devices, std::string(alias_name(a.text))))
            o.out += "warning: the alias gives " + *note + "\n";
        return exit_ok;
    }
    // Prints the argument itself, not the stripped name: "/dev/modem" is looked up as "modem" but
    // shown here in full.
    o.out += "does not resolve: portcall opens " + std::string(arg) + " as written\n";
    return exit_no;
}

} // namespace hwalias
