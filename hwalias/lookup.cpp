// The lookup: an alias file's selectors against the attached USB devices, one node chosen.
#include "internal.hpp"

#include "fd.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fnmatch.h>

namespace hwalias {
namespace {

using node_lists = std::vector<std::vector<std::string>>;

// One device's attributes, each read the first time a selector asks for it.
class attribute_reader {
  public:
    explicit attribute_reader(const std::string& dir) : dir_(dir) {}

    // Whether the device has attribute `i` with a text that matches `glob`.
    bool matches(std::size_t i, const char* glob)
    {
        if (!read_[i]) {
            read_[i] = true;
            text_[i] = getstring(dir_, attribute_names[i]);
        }
        return text_[i] && ::fnmatch(glob, text_[i].get(), 0) == 0;
    }

  private:
    const std::string& dir_;
    std::array<bool, attribute_names.size()> read_{};
    std::array<unique_text, attribute_names.size()> text_;
};

// The node names of a node list, in list order.
std::vector<std::string> names_of(const devname_head& nodes)
{
    std::vector<std::string> names;
    for (const devname* n = nodes.head; n != nullptr; n = n->next)
        names.emplace_back(n->devname);
    return names;
}

// The node lists of the devices of a full scan's result, in result order.
node_lists node_lists_of(const dev_head& devs)
{
    node_lists lists;
    for (const dev* d = devs.head; d != nullptr; d = d->next)
        lists.push_back(names_of(d->devnames));
    return lists;
}

// What passing_devices() finds, the way of the full scan: every device read whole by the scan of
// hwalias_usb_scan(), then the port and interface settings applied to what it found, each
// interface walked whole as well. The reference that the lookup is tested and measured against.
node_lists scanned_devices(const sources& src, const devinfo_head& sel, const alias_settings& set)
{
    if (!set.port && !set.interface) {
        dev_list scanned;
        usb_scan_dir(src.scan, &scanned.list, &sel, src.usb_devices);
        return node_lists_of(scanned.list);
    }
    node_lists found;
    common::unique_dir d{::opendir(src.usb_devices.c_str())};
    if (!d)
        return found;
    walk_memo memo;
    while (const dirent* entry = src.scan.next_entry(d.get())) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = src.usb_devices + "/" + entry->d_name;
        dev_list scanned;
        usb_scan_dev(src.scan, memo, &scanned.list, &sel, path);
        if (scanned.list.head == nullptr ||
            (set.port && !in_port(set.port->c_str(), entry->d_name)))
            continue;
        if (!set.interface) {
            found.push_back(names_of(scanned.list.head->devnames));
            continue;
        }
        devname_list nodes;
        for (const interface_dir& i : interfaces_of(src.scan, path, set.interface->c_str()))
            usb_scan_devname(src.scan, i.path, &nodes.list);
        if (nodes.list.head != nullptr)
            found.push_back(names_of(nodes.list));
    }
    std::reverse(found.begin(), found.end());
    return found;
}

// The node a lookup answers with: without a pattern the first node of the first device, else
// the first matching node of the first device that has one. Null when there is none.
const std::string* chosen_node(const node_lists& devs, const std::optional<std::string>& devpattern)
{
    if (!devpattern)
        return devs.empty() ? nullptr : &devs.front().front();
    for (const auto& nodes : devs)
        for (const std::string& node : nodes)
            if (::fnmatch(devpattern->c_str(), node.c_str(), 0) == 0)
                return &node;
    return nullptr;
}

// Puts `text` into buf, cut to bufsize - 1 characters, always terminated.
void put_text(char* buf, std::size_t bufsize, const std::string& text)
{
    if (bufsize == 0)
        return;
    const std::size_t n = std::min(text.size(), bufsize - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// Puts the "devname" value into constbuf: cut to constsize - 1 characters and padded with
// zero bytes, or, without a value, the empty text (only the first and last bytes are set).
void put_constdev(char* constbuf, std::size_t constsize, const std::optional<std::string>& value)
{
    if (constsize == 0)
        return;
    constbuf[0] = '\0';
    if (value)
        std::strncpy(constbuf, value->c_str(), constsize - 1);
    constbuf[constsize - 1] = '\0';
}

} // namespace

sources system_sources()
{
    return {std::string(system_alias_dir), "/sys/bus/usb/devices", {::readdir, "/dev"}};
}

node_lists passing_devices(const scan_env& env, const devinfo_head& sel, const alias_settings& set,
                           const std::string& dir)
{
    // The selectors by attribute, in list order. A selector on a name that is no attribute
    // excludes every device: nothing needs to be read at all.
    std::vector<std::pair<std::size_t, const char*>> wanted;
    for (const devinfo* s = sel.head; s != nullptr; s = s->next) {
        const std::optional<std::size_t> i = attribute_index(s->name);
        if (!i)
            return {};
        wanted.emplace_back(*i, s->value);
    }
    node_lists found;
    common::unique_dir d{::opendir(dir.c_str())};
    if (!d)
        return found;
    walk_memo memo;
    while (const dirent* entry = env.next_entry(d.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // The port is the entry's name: a device in another place costs no file at all.
        if (set.port && !in_port(set.port->c_str(), entry->d_name))
            continue;
        const std::string path = dir + "/" + entry->d_name;
        attribute_reader attributes(path);
        const bool passes = std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) {
            return attributes.matches(w.first, w.second);
        });
        // Only a device that passes is looked at further: it must have a "dev" attribute (as
        // interfaces do not) and at least one node.
        if (!passes || !can_open(path, "dev"))
            continue;
        std::vector<std::string> nodes;
        if (!set.interface) {
            nodes = node_names(env, memo, path);
        } else {
            // Only the interfaces that match are walked.
            std::vector<std::vector<std::string>> per_interface;
            for (const interface_dir& i : interfaces_of(env, path, set.interface->c_str()))
                per_interface.push_back(node_names(env, memo, i.path));
            nodes = interface_node_list(std::move(per_interface));
        }
        if (!nodes.empty())
            found.push_back(std::move(nodes));
    }
    // A scan puts each passing device at the head of its result.
    std::reverse(found.begin(), found.end());
    return found;
}

resolution resolve(const alias_settings& set, const devinfo_head& sel, const sources& src,
                   scan_method how)
{
    node_lists devs;
    if (set.class_.value_or(std::string(usb_class)) == usb_class) {
        if (how == scan_method::full_scan)
            devs = scanned_devices(src, sel, set);
        else
            devs = passing_devices(src.scan, sel, set, src.usb_devices);
    }
    resolution r;
    if (const std::string* node = chosen_node(devs, set.devpattern)) {
        r.node = *node;
        r.devices = static_cast<int>(devs.size());
    }
    return r;
}

resolution resolve_text(std::string_view data, const sources& src, scan_method how)
{
    alias_settings set;
    selector_list sel;
    parse_text(data, set, sel.list);
    return resolve(set, sel.list, src, how);
}

answer lookup(const char* devname, const sources& src, scan_method how)
{
    answer a;
    a.text = devname;
    const std::string_view arg = devname;
    const bool prefixed = arg.starts_with(dev_prefix);
    alias_settings set;
    selector_list sel;
    if (parse(src.alias_dir, std::string(alias_name(arg)), set, sel.list, &a.file) != 0)
        return a;
    a.constdev = set.constdev;
    const resolution r = resolve(set, sel.list, src, how);
    a.result = r.devices;
    if (r.node)
        a.text = std::string(prefixed ? dev_prefix : "") + *r.node;
    return a;
}

answer lookup(const char* devname)
{
    return lookup(devname, system_sources());
}

int lookup2(char* buf, std::size_t bufsize, char* constbuf, std::size_t constsize,
            const char* devname, const sources& src)
{
    const answer a = lookup(devname, src);
    put_text(buf, bufsize, a.text);
    if (a.result >= 0 && constbuf != nullptr)
        put_constdev(constbuf, constsize, a.constdev);
    return a.result;
}

} // namespace hwalias
