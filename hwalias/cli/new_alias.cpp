// hwalias new: the alias file that picks one adapter, written only when it is proven to give the
// node asked for.
#include "commands.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hwalias {
namespace {

using selectors = std::vector<std::pair<std::string, std::string>>;

// The present attributes of `d` among `names`, with their texts.
selectors present(const usb_device& d, std::initializer_list<const char*> names)
{
    selectors out;
    for (const char* name : names)
        if (const std::optional<std::string>& v = d.attribute(name))
            out.emplace_back(name, *v);
    return out;
}

// The other device that every selector of `s` also picks, if any.
const usb_device* also_picked(const std::vector<usb_device>& devices, std::size_t target,
                              const selectors& s)
{
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const bool same = std::all_of(s.begin(), s.end(), [&](const auto& sel) {
            return devices[i].attribute(sel.first) == sel.second;
        });
        if (i != target && same)
            return &devices[i];
    }
    return nullptr;
}

std::string listed(const selectors& s)
{
    std::string text;
    for (const auto& [name, value] : s)
        text += (text.empty() ? "" : ", ") + name + " " + shown(value);
    return text;
}

// Writes `text` to a new file beside `path`, readable by everyone, and returns its name.
std::optional<std::string> write_temporary(const std::string& dir, const std::string& text)
{
    std::string name = dir + "/.hwalias-new.XXXXXX";
    common::unique_fd fd{::mkostemp(name.data(), O_CLOEXEC)};
    if (!fd)
        return std::nullopt;
    // Alias files are read by every user's portcall run.
    if (::fchmod(fd.get(), 0644) < 0 || !common::write_all(fd.get(), text.data(), text.size()) ||
        ::fsync(fd.get()) < 0) {
        ::unlink(name.c_str());
        return std::nullopt;
    }
    return name;
}

std::string error_text()
{
    return std::strerror(errno);
}

// A value as a line holds it: blanks at either end belong to the text, and quotes show that
// they are meant.
std::string value_text(const std::string& glob)
{
    const bool quote = !glob.empty() && (blank(glob.front()) || blank(glob.back())) &&
                       glob.find('"') == std::string::npos;
    return quote ? "\"" + glob + "\"" : glob;
}

std::string nodes_listed(const std::vector<std::string>& nodes)
{
    std::string text;
    for (const std::string& n : nodes)
        text += " " + shown(n);
    return text;
}

// The interface and dev lines that keep `node` of the device `owner` across replugs, or why
// none can. A device with other nodes (a GPIO chip, HID, a second port) needs a dev line: the
// name less its number keeps the node, as long as it matches no other node. Where it does (the
// ports of a multi-port adapter), the node's interface tells it apart, and within the interface
// the dev line does what it does for the device.
std::string place_node(const usb_device& owner, const std::string& node, alias_settings& set)
{
    if (owner.nodes.size() <= 1)
        return "";
    const std::string pattern = node_pattern(node);
    const std::vector<std::string> also = matching(owner.nodes, pattern);
    if (also.size() == 1) {
        set.devpattern = pattern;
        return "";
    }
    const std::string cannot = "; node names change when adapters are plugged in, so no alias "
                               "can keep " +
                               shown(node) + " (see dev in hwalias.conf(5))";
    const usb_interface* in = owner.interface_of(node);
    if (in == nullptr)
        return owner.name + " has the nodes" + nodes_listed(also) + ", which " +
               setting_line(key_dev, pattern) + " all matches, and " + shown(node) +
               " lies below none of its interfaces" + cannot;
    const std::vector<std::string> beside = matching(in->nodes, pattern);
    if (beside.size() != 1)
        return owner.name + " has the nodes" + nodes_listed(beside) + " on its interface " +
               shown(in->number) + ", which " + setting_line(key_dev, pattern) + " all matches" +
               cannot;
    set.interface = exact_glob(in->number);
    if (in->nodes.size() > 1)
        set.devpattern = pattern;
    return "";
}

} // namespace

selector_choice choose_selectors(const std::vector<usb_device>& devices, std::size_t target)
{
    const usb_device& d = devices[target];
    selector_choice choice;
    const selectors ids = present(d, {"idVendor", "idProduct"});
    const std::string kind = vendor_product(d);
    std::string why_not_serial = "it has no serial number";
    if (const std::optional<std::string>& serial = d.attribute("serial")) {
        const selectors with_serial = present(d, {"idVendor", "idProduct", "serial"});
        const usb_device* other = also_picked(devices, target, with_serial);
        if (other == nullptr) {
            choice.selectors = with_serial;
            return choice;
        }
        why_not_serial = other->name + " has its serial number " + shown(*serial) + " too";
    }
    const selectors all =
        present(d, {"idVendor", "idProduct", "manufacturer", "product", "serial"});
    for (const selectors& s : {ids, all}) {
        if (!s.empty() && also_picked(devices, target, s) == nullptr) {
            choice.selectors = s;
            choice.note = "the alias names the adapter by kind (" + listed(s) + ") because " +
                          why_not_serial + ": a second " + kind +
                          " adapter plugged in would make it ambiguous";
            return choice;
        }
    }
    // Only the place on the bus is left: the kind (and serial number) keep another adapter put
    // into that socket from taking the alias.
    const usb_device* other = also_picked(devices, target, all);
    choice.selectors = present(d, {"idVendor", "idProduct", "serial"});
    choice.port = exact_glob(d.name);
    choice.warning = "nothing but the USB port tells " + d.name + " from " +
                     (other != nullptr ? other->name : std::string("another device")) +
                     " (both have " + listed(all) + "), so the alias names the port " + d.name +
                     ": it holds only while the adapter stays in that socket";
    return choice;
}

std::string alias_file_text(const selectors& s, const alias_settings& set)
{
    std::string text;
    for (const auto& [name, value] : s)
        text += setting_line(name, value_text(exact_glob(value))) + "\n";
    const std::pair<std::string_view, const std::optional<std::string>*> settings[] = {
        {key_port, &set.port},        {key_interface, &set.interface}, {key_dev, &set.devpattern},
        {key_devname, &set.constdev}, {key_class, &set.class_},
    };
    for (const auto& [key, value] : settings)
        if (*value)
            text += setting_line(key, value_text(**value)) + "\n";
    return text;
}

new_plan plan_new(const sources& src, const std::optional<std::vector<usb_device>>& devices,
                  const std::optional<std::string>& home_dir, const new_request& r)
{
    new_plan p;
    p.name = alias_name(r.name);
    p.node = alias_name(r.node);
    if (p.name.empty() || p.name == "." || p.name == ".." ||
        p.name.find('/') != std::string::npos || p.name.find('\n') != std::string::npos) {
        p.refusal = shown(r.name) + " cannot be an alias name (no '/', not empty)";
        return p;
    }
    if (r.home && !home_dir) {
        p.refusal = "HOME is not set, so there is no home alias directory";
        return p;
    }
    p.dir = r.home ? *home_dir : src.alias_dir;
    p.path = alias_path(p.dir, p.name);
    if (!devices) {
        p.refusal = "cannot read the USB devices in " + src.usb_devices;
        return p;
    }
    const auto owner = std::find_if(devices->begin(), devices->end(), [&](const usb_device& d) {
        return std::find(d.own_nodes.begin(), d.own_nodes.end(), p.node) != d.own_nodes.end();
    });
    if (owner == devices->end()) {
        p.refusal = shown(p.node) + " is no node of a USB device here (see hwalias list)";
        return p;
    }
    if (owner->root_hub()) {
        p.refusal = shown(p.node) + " is the root hub " + owner->name +
                    ", the bus itself: no alias can stand for it";
        return p;
    }
    alias_settings set;
    p.refusal = place_node(*owner, p.node, set);
    if (!p.refusal.empty())
        return p;
    const selector_choice choice =
        choose_selectors(*devices, static_cast<std::size_t>(owner - devices->begin()));
    set.port = choice.port;
    p.text = alias_file_text(choice.selectors, set);
    p.note = choice.note;
    p.warning = choice.warning;
    if (p.text.size() > alias_file_max)
        p.refusal = "the alias file would be longer than the " + std::to_string(alias_file_max) +
                    " bytes the reader reads; nothing written";
    return p;
}

int place_and_prove(const sources& src, const new_plan& p, bool force, output& o)
{
    const std::string& dir = p.dir;
    const std::string& path = p.path;
    const std::string& text = p.text;
    struct stat st;
    const bool replacing = ::lstat(path.c_str(), &st) == 0;
    if (replacing && !force) {
        o.err += "hwalias: " + path + " is there already; --force replaces it\n";
        return exit_no;
    }
    if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
        o.err += "hwalias: cannot make " + dir + ": " + error_text() + "\n";
        return exit_no;
    }
    const std::optional<std::string> temporary = write_temporary(dir, text);
    if (!temporary) {
        o.err += "hwalias: cannot write in " + dir + ": " + error_text() + "\n";
        return exit_no;
    }
    // The file appears whole or not at all. A file that is there is kept under another name
    // until the new one has proven itself.
    const std::string kept = dir + "/.hwalias-old." + std::to_string(::getpid());
    ::unlink(kept.c_str());
    const bool keep = replacing && ::link(path.c_str(), kept.c_str()) == 0;
    if (replacing && !keep) {
        o.err += "hwalias: cannot keep " + path + " while the new file is tried: " + error_text() +
                 "; nothing written\n";
        ::unlink(temporary->c_str());
        return exit_no;
    }
    const bool placed = replacing ? ::rename(temporary->c_str(), path.c_str()) == 0
                                  : ::link(temporary->c_str(), path.c_str()) == 0;
    const std::string place_error = error_text();
    ::unlink(temporary->c_str());
    if (!placed) {
        if (keep)
            ::unlink(kept.c_str());
        o.err += "hwalias: cannot write " + path + ": " + place_error + "\n";
        return exit_no;
    }
    const auto take_back = [&] {
        if (keep)
            ::rename(kept.c_str(), path.c_str());
        else
            ::unlink(path.c_str());
    };

    // The proof: the lookup reads the new file, and it gives the node.
    const answer a = lookup(p.name.c_str(), src);
    if (a.file != path || a.result <= 0 || a.text != p.node) {
        take_back();
        if (a.file != path && !a.file.empty())
            o.err += "hwalias: " + a.file + " comes first and hides " + path + "; " +
                     (keep ? "the old file is back" : "nothing written") + "\n";
        else
            o.err += "hwalias: " + path + " gave " + (a.result > 0 ? shown(a.text) : "no device") +
                     ", not " + shown(p.node) + "; " +
                     (keep ? "the old file is back" : "nothing written") + "\n";
        return exit_no;
    }
    if (keep)
        ::unlink(kept.c_str());
    o.out += "wrote " + path + ": " + shown(p.name) + " gives " + node_shown(src, p.node) + "\n";
    // The file is plain text (exact_glob), but what reaches a terminal is shown all the same.
    for (std::string_view rest = text; !rest.empty();) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        const bool printable = std::none_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        o.out += "    " + (printable ? std::string(line) : shown(line)) + "\n";
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
    if (!p.note.empty())
        o.err += "hwalias: note: " + p.note + "\n";
    if (!p.warning.empty())
        o.err += "hwalias: warning: " + p.warning + "\n";
    return exit_ok;
}

int new_command(const sources& src, const new_request& r, output& o)
{
    const new_plan p = plan_new(src, usb_devices(src), home_alias_dir(), r);
    if (!p.refusal.empty()) {
        o.err += "hwalias: " + p.refusal + "\n";
        return exit_no;
    }
    return place_and_prove(src, p, r.force, o);
}

} // namespace hwalias
