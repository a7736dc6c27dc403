// hwalias list: the USB devices with their nodes, the attributes an alias file can name, and the
// aliases that resolve to each today.
#include "commands.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace hwalias {
namespace {

// Serial lines first, then other devices with nodes of their own, then the rest; by name within
// each group.
int group(const usb_device& d)
{
    if (d.own_nodes.empty())
        return 2;
    return std::any_of(d.own_nodes.begin(), d.own_nodes.end(),
                       [](const std::string& n) { return is_terminal_node(n); })
               ? 0
               : 1;
}

// The alias names that resolve today, by the node they give.
std::map<std::string, std::vector<std::string>> aliases_by_node(const sources& src)
{
    std::map<std::string, std::vector<std::string>> by_node;
    for (const std::string& name : alias_names(src)) {
        const answer a = lookup(name.c_str(), src);
        if (a.result > 0)
            by_node[a.text].push_back(name);
    }
    return by_node;
}

void add_row(std::string& out, std::string_view label, const std::string& value)
{
    hwalias::add_row(out, 4, 14, label, value);
}

// The node an alias without a dev line gives, and, when that is no terminal node while the
// device has one, the dev line that gives that one.
std::string alias_gives(const sources& src, const usb_device& d)
{
    const std::string& first = d.nodes.front();
    std::string text = node_shown(src, first);
    const auto terminal = std::find_if(d.nodes.begin(), d.nodes.end(),
                                       [](const std::string& n) { return is_terminal_node(n); });
    if (is_terminal_node(first) || terminal == d.nodes.end())
        return text;
    const std::string pattern = node_pattern(*terminal);
    return text + ", no terminal node: " + setting_line(key_dev, pattern) + " gives " +
           node_shown(src, matching(d.nodes, pattern).front());
}

// The node names of `nodes` in the order list shows them: ttyUSB2 before ttyUSB10.
std::vector<std::string> sorted(std::vector<std::string> nodes)
{
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        return std::pair(a.size(), a) < std::pair(b.size(), b);
    });
    return nodes;
}

// Each interface that holds nodes of the device's own, by number, with those nodes:
// "00 ttyUSB0 gpiochip2, 01 ttyUSB1". Empty when no node of its own lies below an interface.
std::string interfaces_text(const usb_device& d)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const usb_interface& i : d.interfaces) {
        std::string text = shown(i.number);
        bool any = false;
        for (const std::string& node : sorted(i.nodes))
            if (std::find(d.own_nodes.begin(), d.own_nodes.end(), node) != d.own_nodes.end()) {
                text += " " + shown(node);
                any = true;
            }
        if (any)
            found.emplace_back(i.number, std::move(text));
    }
    std::sort(found.begin(), found.end());
    std::string text;
    for (const auto& [number, t] : found)
        text += (text.empty() ? "" : ", ") + t;
    return text;
}

} // namespace

int list_command(const sources& src, bool all, output& o)
{
    std::optional<std::vector<usb_device>> found = usb_devices(src);
    if (!found) {
        o.err += "hwalias: cannot read the USB devices in " + src.usb_devices + "\n";
        return exit_no;
    }
    std::vector<usb_device>& devices = *found;
    std::stable_sort(devices.begin(), devices.end(), [](const usb_device& a, const usb_device& b) {
        return std::pair(group(a), a.name) < std::pair(group(b), b.name);
    });
    const auto by_node = aliases_by_node(src);
    bool first = true;
    for (const usb_device& d : devices) {
        // By default the devices an alias is made for: those with a serial line of their own.
        if (group(d) != 0 && !all)
            continue;
        if (!first)
            o.out += "\n";
        first = false;
        o.out += d.name + "\n";
        std::string shown_nodes;
        for (const std::string& node : sorted(d.own_nodes))
            shown_nodes += (shown_nodes.empty() ? "" : " ") + node_shown(src, node);
        add_row(o.out, "nodes",
                !shown_nodes.empty() ? shown_nodes
                : d.nodes.empty()    ? "(none)"
                                     : "(none of its own, only those of devices behind it)");
        // Where it is, for the port and interface lines; a root hub is the bus itself, which
        // no alias is meant to name.
        if (d.root_hub()) {
            add_row(o.out, key_port, "(a root hub: the bus itself, no alias target)");
        } else {
            add_row(o.out, key_port, shown(d.name));
            if (const std::string interfaces = interfaces_text(d); !interfaces.empty())
                add_row(o.out, key_interface, interfaces);
        }
        // The identifying numbers first, then the strings.
        for (const char* name : {"idVendor", "idProduct", "manufacturer", "product", "serial"}) {
            const std::optional<std::string>& value = d.attribute(name);
            add_row(o.out, name, value ? shown(*value) : "(none)");
        }
        if (d.nodes.size() > 1 && !d.root_hub())
            add_row(o.out, "alias gives", alias_gives(src, d));
        std::string aliases;
        for (const std::string& node : d.own_nodes)
            if (const auto a = by_node.find(node); a != by_node.end())
                for (const std::string& name : a->second)
                    aliases += (aliases.empty() ? "" : " ") + shown(name);
        add_row(o.out, "aliases", aliases.empty() ? "(none)" : aliases);
    }
    return exit_ok;
}

} // namespace hwalias
