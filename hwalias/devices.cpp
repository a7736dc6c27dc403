// What the hwalias command knows of a machine: its USB devices, the alias files, shown texts.
#include "devices.hpp"

#include "fd.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>

namespace hwalias {
namespace {

// Whether `path` lies below the directory `dir`.
bool below(const std::string& path, const std::string& dir)
{
    // The slash test keeps siblings apart: "/x/1-1.2" starts with "/x/1-1" but is not below it,
    // while "/x/1-1/1-1.2" is. A path is not below itself, and an empty dir, which real_path
    // returns on failure, holds nothing.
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
    // A directory that cannot be opened adds no names and is no error.
    if (!d)
        return;
    constexpr std::string_view ext = ".conf";
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view file = e->d_name;
        // The name must be longer than the extension, so at least one character is left for the
        // alias.
        if (file.size() > ext.size() && file.ends_with(ext) && file[0] != '.')
            names.emplace(file.substr(0, file.size() - ext.size()));
    }
}

// The length of the valid UTF-8 sequence of two to four bytes at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so `s` must not be empty.
    const unsigned char lead = byte(0);
    // The lead byte fixes the length. 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could
    // only start overlong forms, and bytes above 0xf4 would pass U+10FFFF; all of them give 0.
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

bool plain(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("._-:+/@,", c) != nullptr;
}

} // namespace

const std::optional<std::string>& usb_device::attribute(std::string_view which) const
{
    // Static, so that a reference to it stays valid after the return; other results point into the
    // device and live only as long as it does.
    static const std::optional<std::string> none;
    for (std::size_t i = 0; i < attribute_names.size(); ++i)
        if (which == attribute_names[i])
            return attributes[i];
    return none;
}

std::optional<std::vector<usb_device>> usb_devices(const sources& src)
{
    common::unique_dir d{::opendir(src.usb_devices.c_str())};
    // Nothing means the directory could not be opened; an empty vector means it held no device.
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
        // An attribute that cannot be read stays unset, which is not the same as empty text:
        // passes leaves it out of the comparison.
        for (std::size_t i = 0; i < attribute_names.size(); ++i)
            if (const unique_text text = getstring(dev.path, attribute_names[i]))
                dev.attributes[i] = text.get();
        dev.nodes = node_names(src.scan, memo, dev.path);
        devices.push_back(std::move(dev));
    }
    // A node belongs to the deepest device whose directory holds it.
    for (usb_device& dev : devices) {
        // Needs the complete list, since a directory scan may give a hub before the devices behind
        // it. Nesting shows only in the real paths: if 1-1 and the deeper 1-1.2 both list ttyUSB0,
        // only 1-1.2 gets it in own_nodes. nodes itself is left whole.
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
    std::vector<devinfo> info;
    for (std::size_t i = 0; i < attribute_names.size(); ++i)
        if (d.attributes[i])
            info.push_back({attribute_names[i], d.attributes[i]->c_str(), nullptr});
    // Linked only once the vector is complete, because push_back may move the elements and leave
    // earlier pointers dangling. Writing i + 1 avoids the wrap of size() - 1 when there are no
    // attributes.
    for (std::size_t i = 0; i + 1 < info.size(); ++i)
        info[i].next = &info[i + 1];
    // A string_view need not end in a NUL, so these copies supply the C strings; they must live
    // until usb_dev_match returns.
    const std::string name{key}, value{glob};
    devinfo selector{name.c_str(), value.c_str(), nullptr};
    const devinfo_head info_head{info.empty() ? nullptr : &info[0]};
    const devinfo_head sel{&selector};
    return usb_dev_match(&info_head, &sel) == 1;
}

std::vector<std::string> alias_names(const sources& src)
{
    // The set sorts the names and lists an alias found in both directories once.
    std::set<std::string> names;
    add_alias_names(src.alias_dir, names);
    if (const char* home = std::getenv("HOME"))
        add_alias_names(std::string(home) + "/.hwalias.d", names);
    return {names.begin(), names.end()};
}

std::string shown(std::string_view text)
{
    // Empty text is left to the quoted form, since a bare empty string would be invisible in the
    // output.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
        return std::string(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Escaping quotes and backslashes keeps a literal backslash distinct from the escapes
        // added below.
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
        } else if (const std::size_t n = c >= 0x80 ? utf8_sequence(text.substr(i)) : 0) {
            out += text.substr(i, n);
            // The loop's own ++i takes the last step: for a three-byte sequence i moves by 2 here
            // and by 1 there.
            i += n - 1;
        } else {
            // Room for the backslash, the x, two digits and the NUL; byte 0x07 becomes \x07. A
            // byte that starts no valid UTF-8 sequence also ends here, alone, and the scan resumes
            // at the next byte.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::string vendor_product(const usb_device& d)
{
    // An unread attribute shows as a question mark, as in "1234:?".
    return d.attribute("idVendor").value_or("?") + ":" + d.attribute("idProduct").value_or("?");
}

std::string node_shown(const sources& src, const std::string& node)
{
    if (std::strcmp(dev_probe(src.scan, node.c_str()), "f") == 0)
        return node + " (not in " + src.scan.dev_dir + ")";
    return src.scan.dev_dir + "/" + node;
}

std::string_view alias_name(std::string_view arg)
{
    constexpr std::string_view prefix = "/dev/";
    return arg.starts_with(prefix) ? arg.substr(prefix.size()) : arg;
}

} // namespace hwalias
