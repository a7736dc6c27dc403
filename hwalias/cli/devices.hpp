// What the hwalias command knows of a machine: its USB devices with the attributes a selector can
// match and their nodes, the alias files, and how to show texts exactly.
#pragma once

#include "internal.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hwalias {

// One interface of a USB device, with the nodes below it.
struct usb_interface {
    std::string name;               // the directory's name ("1-1.2:1.0")
    std::string number;             // its interface number, what an interface line matches
    std::vector<std::string> nodes; // in node list order
};

// One USB device: an entry of the USB device directory with a "dev" attribute.
struct usb_device {
    std::string name;      // the entry's name ("1-1", "usb1"), what a port line matches
    std::string path;      // the entry's path
    std::string real_path; // where the entry leads (empty when it leads nowhere)
    // The attributes of attribute_names, in that order; absent when the file cannot be opened.
    std::array<std::optional<std::string>, attribute_names.size()> attributes;
    // Its nodes as a lookup sees them, the one an alias without a dev line gives first; they
    // include the nodes of the devices below it (behind a hub, for one).
    std::vector<std::string> nodes;
    // Those of its nodes that belong to no USB device below it, in the same order.
    std::vector<std::string> own_nodes;
    // Its interfaces, in listing order.
    std::vector<usb_interface> interfaces;

    // The attribute `which`, absent also when it is none of attribute_names.
    const std::optional<std::string>& attribute(std::string_view which) const;
    // The interface that `node` lies below, or null.
    const usb_interface* interface_of(std::string_view node) const;
    // Whether the device is a root hub (usb1, usb2, ...): the bus itself, which no alias is
    // meant to name; its walk reaches every node on the bus.
    bool root_hub() const;
};

// Every USB device under src.usb_devices, in listing order; nothing when the directory cannot
// be read.
std::optional<std::vector<usb_device>> usb_devices(const sources& src);

// Whether `d` satisfies the selector `key`=`glob`, as the lookup decides it.
bool passes(const usb_device& d, std::string_view key, std::string_view glob);

// Whether `d` is where the port line `glob` says, as the lookup decides it.
bool in_port(const usb_device& d, std::string_view glob);

// The interfaces of `d` whose number the interface line `glob` matches, in listing order.
std::vector<const usb_interface*> matching_interfaces(const usb_device& d, std::string_view glob);

// The nodes of `d` that an alias with the interface line `glob` can give, in the lookup's
// order.
std::vector<std::string> interface_nodes(const usb_device& d, std::string_view glob);

// The names of the alias files in src.alias_dir and $HOME/.hwalias.d, sorted, each once.
std::vector<std::string> alias_names(const sources& src);

// `text` as it can be read back exactly: as it is when it holds only letters, digits and
// . _ - : + / @ , (and is not empty), else in double quotes with \" \\ \t \r \n and \xHH for
// the other control bytes and for bytes that are no part of valid UTF-8.
std::string shown(std::string_view text);

// "VVVV:PPPP" of a device, "?" for an absent part.
std::string vendor_product(const usb_device& d);

// "/dev/NODE", or "NODE (not in /dev)" when /dev holds no device of that name.
std::string node_shown(const sources& src, const std::string& node);

// Blanks that an alias file keeps as part of a key or value.
bool blank(char c);

// Appends "LABEL  VALUE" to `out`: `indent` spaces, the label padded to `width` (at least one
// space after it), the value and a line feed.
void add_row(std::string& out, std::size_t indent, std::size_t width, std::string_view label,
             const std::string& value);

// A glob that matches exactly `text` and is plain text: the glob characters and a leading
// double quote quoted; a control character, a byte of no valid UTF-8 and each byte of a C1
// control written as '?', which matches it and cannot reach a terminal.
std::string exact_glob(std::string_view text);

// Whether portcall can use the node `name` as a serial line: terminal nodes (tty*, rfcomm*)
// can, GPIO chips, hidraw, input event and USB endpoint nodes cannot.
bool is_terminal_node(std::string_view name);

// The dev glob that keeps `node` across replugs: its name less its trailing digits, then '*'
// (ttyUSB3 gives ttyUSB*).
std::string node_pattern(std::string_view node);

// The nodes of `nodes` that the glob `pattern` matches, in order.
std::vector<std::string> matching(const std::vector<std::string>& nodes,
                                  const std::string& pattern);

// When `node`, which an alias gives, is no terminal node: "NODE, no terminal node: ..." with
// the dev line that gives the terminal node of its device instead, when the device (the one
// of `devices` the node belongs to) has one. Nothing for a terminal node.
std::optional<std::string> non_terminal_note(const std::vector<usb_device>& devices,
                                             const std::string& node);

} // namespace hwalias
