// What the hwalias command knows of a machine: its USB devices, the alias files, shown texts.
#include "devices.hpp"

#include "fd.hpp"
#include "path.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fnmatch.h>

namespace hwalias {
namespace {

// Whether `path` lies below the directory `dir`.
bool below(const std::string& path, const std::string& dir)
{
    // The character after `dir` has to be a slash, or ".../1-10" would count as below ".../1-1".
    // The size test comes first so that this index lies inside `path`. A directory is not below
    // itself, and an empty `dir`, as real_path gives on failure, holds nothing.
    return !dir.empty() && path.size() > dir.size() && path.starts_with(dir) &&
           path[dir.size()] == '/';
}

std::string real_path(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The names NAME of the files NAME.conf in `dir`.
void add_alias_names(const std::string& dir, std::set<std::string>& names)
{
    common::unique_dir d{::opendir(dir.c_str())};
    // A directory that cannot be opened adds no names, so alias_names goes on with the other one.
    if (!d)
        return;
    constexpr std::string_view ext = alias_file_ext;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view file = e->d_name;
        // The strict comparison leaves out a file whose whole name is the extension, which would
        // give an empty alias name.
        if (file.size() > ext.size() && file.ends_with(ext) && file[0] != '.')
            names.emplace(file.substr(0, file.size() - ext.size()));
    }
}

// The length of the valid UTF-8 sequence of two to four bytes at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s)
{
    // Byte 0 is read unchecked, so `s` must not be empty; shown and exact_glob pass the rest of a
    // text from an index inside it.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    // ASCII, the continuation bytes 0x80 to 0xbf, 0xc0 and 0xc1 (which could only start overlong
    // forms) and 0xf5 upwards start no sequence here and give 0.
    const std::size_t n = lead >= 0xf0 && lead <= 0xf4   ? 4
                          : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xc2 && lead <= 0xdf ? 2
                                                         : 0;
    if (n == 0 || s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) > 0x9f) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) > 0x8f))
        return 0;
    return n;
}

// The length of the valid UTF-8 sequence at the start of `s` when it is no C1 control
// (U+0080 to U+009F, which terminals may take as commands), else 0.
std::size_t printable_utf8(std::string_view s)
{
    const std::size_t n = utf8_sequence(s);
    // The bytes c2 85 (U+0085) give 0, while c2 a0 (U+00A0) is the first pair after the C1 range
    // and gives 2.
    if (n == 2 && static_cast<unsigned char>(s[0]) == 0xc2 &&
        static_cast<unsigned char>(s[1]) < 0xa0)
        return 0;
    return n;
}

// A single character outside this set makes shown() quote the whole text. The ranges are spelled
// out, so the answer does not change with the locale.
bool plain(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("._-:+/@,", c) != nullptr;
}

} // namespace

const std::optional<std::string>& usb_device::attribute(std::string_view which) const
{
    // Static because a reference to it is returned. A reference to a present attribute, by
    // contrast, lasts only as long as the device does.
    static const std::optional<std::string> none;
    const std::optional<std::size_t> i = attribute_index(which);
    return i ? attributes[*i] : none;
}

const usb_interface* usb_device::interface_of(std::string_view node) const
{
    // The first interface in listing order wins, and the pointer leads into `interfaces`, so it
    // ends with the device or a change to that vector.
    for (const usb_interface& i : interfaces)
        if (std::find(i.nodes.begin(), i.nodes.end(), node) != i.nodes.end())
            return &i;
    return nullptr;
}

bool usb_device::root_hub() const
{
    return name.size() > 3 && name.starts_with("usb") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::vector<usb_device>> usb_devices(const sources& src)
{
    // Only a failed open gives nothing; a directory without devices gives an empty list, and
    // callers tell the two apart.
    common::unique_dir d{::opendir(src.usb_devices.c_str())};
    if (!d)
        return std::nullopt;
    std::vector<usb_device> devices;
    walk_memo memo;
    while (const dirent* e = src.scan.next_entry(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        usb_device dev;
        dev.name = e->d_name;
        dev.path = src.usb_devices + "/" + dev.name;
        if (!can_open(dev.path, "dev"))
            continue; // an interface, or no device at all
        dev.real_path = real_path(dev.path);
        // Index i means the same attribute here as in attribute_names; attribute() and passes()
        // rely on that. A null text leaves the entry absent, which differs from an empty one.
        for (std::size_t i = 0; i < attribute_names.size(); ++i)
            if (const unique_text text = getstring(dev.path, attribute_names[i]))
                dev.attributes[i] = text.get();
        dev.nodes = node_names(src.scan, memo, dev.path);
        // Only the number is moved out, since the path is still needed for the walk that follows
        // it.
        for (interface_dir& i : interfaces_of(src.scan, dev.path))
            dev.interfaces.push_back({std::string(common::last_component(i.path)),
                                      std::move(i.number), node_names(src.scan, memo, i.path)});
        devices.push_back(std::move(dev));
    }
    // A node belongs to the deepest device whose directory holds it.
    for (usb_device& dev : devices) {
        // This needs a second pass, because a device further down may be listed after its hub.
        // Resolved paths are compared, as the entries themselves sit side by side in one
        // directory. With an adapter 1-1.2 behind the hub 1-1, ttyUSB0 is in `nodes` of both but
        // in `own_nodes` of 1-1.2 alone.
        std::set<std::string> deeper;
        for (const usb_device& other : devices)
            if (below(other.real_path, dev.real_path))
                deeper.insert(other.nodes.begin(), other.nodes.end());
        for (const std::string& node : dev.nodes)
            if (!deeper.count(node))
                dev.own_nodes.push_back(node);
    }
    return devices;
}

bool passes(const usb_device& d, std::string_view key, std::string_view glob)
{
    // The entries borrow the texts of `d`, so the list must not outlive it. Absent attributes are
    // left out instead of being entered as empty.
    std::vector<devinfo> info;
    for (std::size_t i = 0; i < attribute_names.size(); ++i)
        if (d.attributes[i])
            info.push_back({attribute_names[i], d.attributes[i]->c_str(), nullptr});
    // Linked only after the last push_back, since a growing vector moves its elements and would
    // leave earlier pointers dangling. Writing i + 1 < size keeps the unsigned bound from wrapping
    // when the list is empty.
    for (std::size_t i = 0; i + 1 < info.size(); ++i)
        info[i].next = &info[i + 1];
    // Copies, because a string_view need not end in a NUL and the selector holds plain C strings.
    const std::string name{key}, value{glob};
    devinfo selector{name.c_str(), value.c_str(), nullptr};
    const devinfo_head info_head{info.empty() ? nullptr : &info[0]};
    const devinfo_head sel{&selector};
    return usb_dev_match(&info_head, &sel) == 1;
}

bool in_port(const usb_device& d, std::string_view glob)
{
    // Two C strings pick the other overload of in_port, so this is no recursion.
    return in_port(std::string(glob).c_str(), d.name.c_str());
}

std::vector<const usb_interface*> matching_interfaces(const usb_device& d, std::string_view glob)
{
    const std::string pattern{glob};
    std::vector<const usb_interface*> found;
    for (const usb_interface& i : d.interfaces)
        if (interface_matches(pattern.c_str(), i.number.c_str()))
            found.push_back(&i);
    return found;
}

std::vector<std::string> interface_nodes(const usb_device& d, std::string_view glob)
{
    // One list per interface, not a flat one, since interface_node_list takes them grouped. The
    // nodes are copied because `d` stays unchanged.
    std::vector<std::vector<std::string>> per_interface;
    for (const usb_interface* i : matching_interfaces(d, glob))
        per_interface.push_back(i->nodes);
    return interface_node_list(std::move(per_interface));
}

std::vector<std::string> alias_names(const sources& src)
{
    // The set does the sorting and folds a name found in both directories into one.
    std::set<std::string> names;
    add_alias_names(src.alias_dir, names);
    if (const std::optional<std::string> home = home_alias_dir())
        add_alias_names(*home, names);
    return {names.begin(), names.end()};
}

std::string shown(std::string_view text)
{
    // An empty text goes on to the quoted form and comes out as "", so that it stays visible.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
        return std::string(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = c >= 0x80 ? printable_utf8(text.substr(i)) : 0) {
            out += text.substr(i, n);
            // The loop's own ++i steps over the last byte: for c3 a9, n is 2, so i moves on by one
            // here and by one there.
            i += n - 1;
        } else {
            // Room for the backslash, the x, two digits and the NUL. One byte is taken per round,
            // so the C1 control c2 85 comes out as \xc2\x85.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::string vendor_product(const usb_device& d)
{
    return d.attribute("idVendor").value_or("?") + ":" + d.attribute("idProduct").value_or("?");
}

std::string node_shown(const sources& src, const std::string& node)
{
    if (std::strcmp(dev_probe(src.scan, node.c_str()), "f") == 0)
        return node + " (not in " + src.scan.dev_dir + ")";
    return src.scan.dev_dir + "/" + node;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

void add_row(std::string& out, std::size_t indent, std::size_t width, std::string_view label,
             const std::string& value)
{
    out.append(indent, ' ').append(label);
    // With width 14 the label "nodes" gets 9 spaces; a label of 14 or more bytes gets one. The
    // size test also keeps the unsigned subtraction from wrapping.
    out.append(label.size() < width ? width - label.size() : 1, ' ').append(value).append("\n");
}

std::string exact_glob(std::string_view text)
{
    std::string glob;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t n = printable_utf8(text.substr(i));
            if (n == 0) {
                // Only one byte is consumed, so the next one is judged by itself: c2 85 becomes
                // two question marks.
                glob += '?';
            } else {
                glob += text.substr(i, n);
                i += n - 1;
            }
            continue;
        }
        // Written as it is, a line feed in an attribute would split its setting over two lines of
        // the alias file.
        if (u < 0x20 || u == 0x7f) {
            glob += '?';
            continue;
        }
        // A double quote matters only at the start, hence the test for an empty `glob`. A ']'
        // needs no backslash, because each '[' before it has one.
        if (c == '*' || c == '?' || c == '[' || c == '\\' || (c == '"' && glob.empty()))
            glob += '\\';
        glob += c;
    }
    return glob;
}

bool is_terminal_node(std::string_view name)
{
    return name.starts_with("tty") || name.starts_with("rfcomm");
}

std::string node_pattern(std::string_view node)
{
    std::size_t end = node.size();
    // Only digits at the end go: ttyUSB10 gives ttyUSB*. The result can match sibling nodes too,
    // which is why place_node counts the matches before using it.
    while (end > 0 && node[end - 1] >= '0' && node[end - 1] <= '9')
        --end;
    return exact_glob(node.substr(0, end)) + "*";
}

std::vector<std::string> matching(const std::vector<std::string>& nodes, const std::string& pattern)
{
    // Flags 0 leave backslash escapes in force, which the patterns of exact_glob need. An fnmatch
    // error counts as no match.
    std::vector<std::string> found;
    for (const std::string& n : nodes)
        if (::fnmatch(pattern.c_str(), n.c_str(), 0) == 0)
            found.push_back(n);
    return found;
}

std::optional<std::string> non_terminal_note(const std::vector<usb_device>& devices,
                                             const std::string& node)
{
    if (is_terminal_node(node))
        return std::nullopt;
    std::string note = shown(node) + ", no terminal node: portcall cannot use it as a line";
    // The device the node belongs to, not a hub in front of it.
    const auto owner = std::find_if(devices.begin(), devices.end(), [&](const usb_device& d) {
        return std::find(d.own_nodes.begin(), d.own_nodes.end(), node) != d.own_nodes.end();
    });
    if (owner == devices.end())
        return note;
    // This looks through `nodes`, not `own_nodes`, because a dev line chooses among all nodes the
    // lookup sees for the device.
    const auto terminal = std::find_if(owner->nodes.begin(), owner->nodes.end(),
                                       [](const std::string& n) { return is_terminal_node(n); });
    if (terminal == owner->nodes.end())
        return note + ", and " + owner->name + " has no terminal node";
    // The pattern is made from one of owner->nodes, so matching() returns at least that node and
    // front() has something to give.
    const std::string pattern = node_pattern(*terminal);
    return note + "; add the line " + setting_line(key_dev, pattern) + " to get " +
           shown(matching(owner->nodes, pattern).front()) + " of " + owner->name;
}

} // namespace hwalias
