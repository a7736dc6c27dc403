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
    // The result keeps the order of `names` and leaves out absent attributes, so it can be shorter
    // than the list or empty.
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
        // An absent attribute equals no text, so a device that lacks one of the selectors is not
        // picked. With an empty `s` the test is true for every device, which is why
        // choose_selectors checks for an empty list itself.
        const bool same = std::all_of(s.begin(), s.end(), [&](const auto& sel) {
            return devices[i].attribute(sel.first) == sel.second;
        });
        if (i != target && same)
            return &devices[i];
    }
    return nullptr;
}

// Joins the selectors for the note and the refusal, as name and value pairs separated by commas.
std::string listed(const selectors& s)
{
    std::string text;
    for (const auto& [name, value] : s)
        text += (text.empty() ? "" : ", ") + name + " " + shown(value);
    return text;
}

// A glob that matches exactly `text`: the glob characters quoted, a line feed (which no line
// can hold) matched by '?', and a leading double quote quoted so that it is no opening quote.
std::string exact_glob(std::string_view text)
{
    std::string glob;
    for (const char c : text) {
        if (c == '\n') {
            glob += '?';
            continue;
        }
        // A double quote needs the backslash just at the front, where unquote would take it for an
        // opening quote: the text "a"b becomes \"a"b, and its second quote stays as it is.
        if (c == '*' || c == '?' || c == '[' || c == '\\' || (c == '"' && glob.empty()))
            glob += '\\';
        glob += c;
    }
    return glob;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Writes `text` to a new file beside `path`, readable by everyone, and returns its name.
std::optional<std::string> write_temporary(const std::string& dir, const std::string& text)
{
    // mkostemp fills in the X's in place, so `name` holds the real name afterwards. The file lies
    // in the alias directory itself because link and rename cannot cross file systems.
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
    // The descriptor closes here but the file stays: the caller has to move or remove it.
    return name;
}

// Reads errno at the moment of the call, so it has to come before any other call that may set
// errno.
std::string error_text()
{
    return std::strerror(errno);
}

} // namespace

// Tries selector sets from the most lasting to the least: ids with serial, ids alone, then all
// five attributes. The first set that no other device shares wins. Either `selectors` is filled,
// with a note when the serial did not decide, or it stays empty and `refusal` says why. `target`
// must be a valid index into `devices`.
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
    // A shared serial does not end the search, since manufacturer or product may still differ. Two
    // bridges that are both 10c4:ea71 with serial 0001 and the same texts fail both rounds and end
    // in the refusal.
    for (const selectors& s :
         {ids, present(d, {"idVendor", "idProduct", "manufacturer", "product", "serial"})}) {
        // An empty set would pass as unique when the target is the sole device, yet it selects
        // nothing in particular.
        if (!s.empty() && also_picked(devices, target, s) == nullptr) {
            choice.selectors = s;
            choice.note = "the alias names the adapter by kind (" + listed(s) + ") because " +
                          why_not_serial + ": a second " + kind +
                          " adapter plugged in would make it ambiguous";
            return choice;
        }
    }
    const selectors all =
        present(d, {"idVendor", "idProduct", "manufacturer", "product", "serial"});
    const usb_device* other = also_picked(devices, target, all);
    // `other` is null when the target has none of the five attributes and is the one device
    // listed; the general wording covers that.
    choice.refusal = "no attributes tell " + d.name + " from " +
                     (other != nullptr ? other->name : std::string("another device")) +
                     ": both have " + listed(all);
    return choice;
}

std::string alias_file_text(const selectors& s)
{
    std::string text;
    for (const auto& [name, value] : s) {
        // Quotes are added just where the glob holds none itself, because the reader ends a quoted
        // value at the next double quote: a glob a"b in quotes would be read back as a.
        const std::string glob = exact_glob(value);
        // Blanks at either end belong to the text; quotes show that they are meant.
        const bool quote = !glob.empty() && (blank(glob.front()) || blank(glob.back())) &&
                           glob.find('"') == std::string::npos;
        text += name + "=" + (quote ? "\"" + glob + "\"" : glob) + "\n";
    }
    return text;
}

// Works in three stages: checks that write nothing to the alias directory, then placing the file,
// then a real lookup that has to give the node. If that lookup fails, the previous state is put
// back. Failures return exit_no with a message in `o.err`.
int new_command(const sources& src, const new_request& r, output& o)
{
    const std::string name{alias_name(r.name)};
    const std::string node{alias_name(r.node)};
    // The name becomes one component of the path below, so a slash would point into another
    // directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\n') != std::string::npos) {
        o.err += "hwalias: " + shown(r.name) + " cannot be an alias name (no '/', not empty)\n";
        return exit_no;
    }
    std::string dir = src.alias_dir;
    if (r.home) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            o.err += "hwalias: HOME is not set, so there is no home alias directory\n";
            return exit_no;
        }
        dir = std::string(home) + "/.hwalias.d";
    }
    const std::string path = dir + "/" + name + ".conf";
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as a file
    // that is there.
    const bool replacing = ::lstat(path.c_str(), &st) == 0;
    if (replacing && !r.force) {
        o.err += "hwalias: " + path + " is there already; --force replaces it\n";
        return exit_no;
    }

    const std::optional<std::vector<usb_device>> devices = usb_devices(src);
    if (!devices) {
        o.err += "hwalias: cannot read the USB devices in " + src.usb_devices + "\n";
        return exit_no;
    }
    const auto owner = std::find_if(devices->begin(), devices->end(), [&](const usb_device& d) {
        return std::find(d.own_nodes.begin(), d.own_nodes.end(), node) != d.own_nodes.end();
    });
    if (owner == devices->end()) {
        o.err +=
            "hwalias: " + shown(node) + " is no node of a USB device here (see hwalias list)\n";
        return exit_no;
    }
    // The alias text has no dev line, so the lookup chooses the node. Asking for ttyUSB2 on a
    // device whose first node is ttyUSB0 is therefore refused before anything is written.
    if (owner->nodes.front() != node) {
        std::string nodes;
        for (const std::string& n : owner->nodes)
            nodes += " " + n;
        o.err += "hwalias: " + owner->name + " has the nodes" + nodes +
                 ", and an alias of it gives " + owner->nodes.front() +
                 ", the first; node names change when adapters are " +
                 "plugged in, so no alias can keep " + node + " (see dev in hwalias.conf(5))\n";
        return exit_no;
    }
    const selector_choice choice =
        choose_selectors(*devices, static_cast<std::size_t>(owner - devices->begin()));
    if (choice.selectors.empty()) {
        o.err += "hwalias: " + choice.refusal + "; nothing written\n";
        return exit_no;
    }
    const std::string text = alias_file_text(choice.selectors);
    // The reader takes at most this many bytes, so selectors beyond them would be lost and the
    // alias could match more devices.
    if (text.size() > alias_file_max) {
        o.err += "hwalias: the alias file would be longer than the " +
                 std::to_string(alias_file_max) + " bytes the reader reads; nothing written\n";
        return exit_no;
    }

    // An existing directory is fine; a missing parent is not created and ends in the error.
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
    // A second hard link keeps the old file reachable while `path` itself never disappears. link
    // fails if the name exists, so a leftover from an earlier process with the same id is removed
    // first.
    const bool keep = replacing && ::link(path.c_str(), kept.c_str()) == 0;
    if (replacing && !keep) {
        o.err += "hwalias: cannot keep " + path + " while the new file is tried: " + error_text() +
                 "; nothing written\n";
        ::unlink(temporary->c_str());
        return exit_no;
    }
    // rename replaces the old file in one step. For a new alias link is used instead, because it
    // fails if a file has appeared at `path` since the lstat, where rename would overwrite it.
    const bool placed = replacing ? ::rename(temporary->c_str(), path.c_str()) == 0
                                  : ::link(temporary->c_str(), path.c_str()) == 0;
    // Saved before the unlink, which can change errno; after a successful rename the temporary
    // name is already gone and that unlink fails.
    const std::string place_error = error_text();
    ::unlink(temporary->c_str());
    if (!placed) {
        if (keep)
            ::unlink(kept.c_str());
        o.err += "hwalias: cannot write " + path + ": " + place_error + "\n";
        return exit_no;
    }
    // Undoes the placement: the kept file is renamed over the new one, or the new one is removed
    // if there was none before.
    const auto take_back = [&] {
        if (keep)
            ::rename(kept.c_str(), path.c_str());
        else
            ::unlink(path.c_str());
    };

    // The proof: the lookup reads the new file, and it gives the node.
    const answer a = lookup(name.c_str(), src);
    // The file has to match as well as the node: read_alias_file tries the system directory first,
    // so a system alias of the same name would answer in place of a new home file, perhaps even
    // with the right node.
    if (a.file != path || a.result <= 0 || a.text != node) {
        take_back();
        if (a.file != path && !a.file.empty())
            o.err += "hwalias: " + a.file + " comes first and hides " + path + "; " +
                     (keep ? "the old file is back" : "nothing written") + "\n";
        else
            o.err += "hwalias: " + path + " gave " + (a.result > 0 ? a.text : "no device") +
                     ", not " + node + "; " + (keep ? "the old file is back" : "nothing written") +
                     "\n";
        return exit_no;
    }
    if (keep)
        ::unlink(kept.c_str());
    o.out += "wrote " + path + ": " + name + " gives " + node_shown(src, node) + "\n";
    // Relies on alias_file_text ending each line with a line feed. Without a last one, `lf` + 1
    // would wrap to 0 and the loop would not end.
    for (std::string_view rest = text; !rest.empty();) {
        const auto lf = rest.find('\n');
        o.out += "    " + std::string(rest.substr(0, lf)) + "\n";
        rest.remove_prefix(lf + 1);
    }
    if (!choice.note.empty())
        o.err += "hwalias: note: " + choice.note + "\n";
    return exit_ok;
}

} // namespace hwalias
