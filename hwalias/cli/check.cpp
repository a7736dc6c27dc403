// hwalias check: what an alias file holds that the reader takes differently from what its writer
// probably meant.
#include "commands.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <strings.h>
#include <sys/stat.h>

namespace hwalias {
namespace {

// The line of `data` that byte `pos` lies on, counted from 1.
int line_of(std::string_view data, std::size_t pos)
{
    return static_cast<int>(std::count(data.begin(), data.begin() + static_cast<long>(pos), '\n')) +
           1;
}

bool looks_like_comment(std::string_view text)
{
    // Leading blanks are skipped because an indented comment sign shows the same intent. An empty
    // or all-blank text returns early, which leaves at least one character for text[0] below.
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return false;
    text.remove_prefix(start);
    return text[0] == '#' || text[0] == ';' || text.starts_with("//");
}

// What a selector key says to the user when no device can have it.
std::optional<std::string> key_finding(std::string_view key,
                                       const std::vector<std::string>& attributes_here)
{
    const std::string shown_key = shown(key);
    // A key outside attribute_names fails whatever is plugged in, so this is decided before the
    // machine's devices are looked at. The loop joins the names as a sentence: three of them read
    // "a, b and c".
    if (!attribute_index(key)) {
        std::string what = "selector " + shown_key + " can never hold: selectors match only ";
        for (std::size_t i = 0; i < attribute_names.size(); ++i)
            what += std::string(i == 0                            ? ""
                                : i + 1 == attribute_names.size() ? " and "
                                                                  : ", ") +
                    attribute_names[i];
        // Setting keys join the attribute names here because a wrongly capitalised setting key
        // also ends up being treated as a selector. Sizes are compared first: strncasecmp looks at
        // key.size() characters only and would otherwise accept a mere prefix of a longer name.
        std::vector<std::string_view> names(attribute_names.begin(), attribute_names.end());
        names.insert(names.end(), setting_keys.begin(), setting_keys.end());
        for (std::string_view name : names)
            if (key.size() == name.size() &&
                ::strncasecmp(key.data(), name.data(), key.size()) == 0)
                what += " (names are case-sensitive: " + std::string(name) + "?)";
        return what;
    }
    // The key is a real attribute name at this point, so this finding depends on the devices now
    // present, unlike the one above.
    if (std::find(attributes_here.begin(), attributes_here.end(), key) == attributes_here.end())
        return "no USB device of this machine has " + shown_key;
    return std::nullopt;
}

// Whether the glob of an interface line matches some interface number: two hex digits, as sysfs
// writes them.
bool matches_an_interface_number(std::string_view glob)
{
    // interface_matches takes C strings, and a string_view need not end in a zero byte, hence the
    // copy. Trying all 256 numbers, 00 to ff in lower case, answers the question with the matcher
    // itself instead of a second reading of the glob syntax.
    const std::string pattern{glob};
    for (int n = 0; n < 256; ++n) {
        char number[3];
        std::snprintf(number, sizeof number, "%02x", n);
        if (interface_matches(pattern.c_str(), number))
            return true;
    }
    return false;
}

// The findings of one line with '='.
void check_setting(const alias_line& line, const std::vector<std::string>& attributes_here,
                   std::vector<finding>& found)
{
    // The checks below are independent except where chained by else, so one line can yield several
    // findings, all under its own number.
    const auto add = [&](std::string what) { found.push_back({line.number, std::move(what)}); };
    // raw is everything after the '=', quotes included, while line.value is what the reader made
    // of it; the quote checks need the former. The caller must pass only lines with has_equals
    // set, or the offset key.size() + 1 would not point past an '='.
    const std::string_view raw = line.text.substr(line.key.size() + 1);
    if (!line.key.empty() && (blank(line.key.front()) || blank(line.key.back())))
        add("blank around the key " + shown(line.key) + ": it is part of the key");
    // A quote counts as opening only directly after the '='. For a raw text of one blank followed
    // by "x" in quotes, the finding gets its second half, and the quote branch below is not
    // entered because raw starts with the blank.
    if (!raw.empty() && blank(raw.front()))
        add("blank after '=': it is part of the value" +
            std::string(raw.find_first_not_of(" \t") != std::string_view::npos &&
                                raw[raw.find_first_not_of(" \t")] == '"'
                            ? ", and the quote after it is no opening quote"
                            : ""));
    // In a raw text of "ab" in quotes followed by " c", the closing quote is at index 3 and " c"
    // is reported. A lone carriage return there is let pass: it stands outside the quotes, so it
    // does not enter the value, unlike in the unquoted case below.
    if (!raw.empty() && raw.front() == '"') {
        const auto close = raw.find('"', 1);
        if (close == std::string_view::npos)
            add("quote without its closing quote: the value runs to the end of the line");
        else if (close + 1 < raw.size() && raw.substr(close + 1) != "\r")
            add("text after the closing quote is not read: " + shown(raw.substr(close + 1)));
    } else if (!line.value.empty() && line.value.back() == '\r') {
        add("carriage return at the end (a file with CR LF line ends?): it is part of the value");
    } else if (!line.value.empty() && blank(line.value.back())) {
        add("blank at the end of the value: it is part of the value");
    }
    // Class and interface values are tested for being able to match at all. Other setting keys get
    // no test of their value here, and what remains is a selector, judged by its key alone.
    if (line.key == key_class) {
        if (line.value != usb_class)
            add("class " + shown(line.value) + " scans nothing: only " + std::string(usb_class) +
                " does");
    } else if (line.key == key_interface) {
        if (!matches_an_interface_number(line.value))
            add("interface " + shown(line.value) +
                " matches no interface number: they are two hex digits (00, 01, 0a)");
    } else if (!is_setting_key(line.key)) {
        if (std::optional<std::string> what = key_finding(line.key, attributes_here))
            add(*what);
    }
}

// The whole file at `path` (as much of it as tells what lies beyond the part the reader reads),
// or why there is none.
struct whole_file {
    // data is set only when reading succeeded, even for an empty file, which gives an empty
    // string. Otherwise error holds the reason, and missing singles out ENOENT, which the caller
    // reports as no alias file instead of as a finding.
    std::optional<std::string> data;
    bool missing = false;
    std::string error;
};

whole_file read_whole(const std::string& path)
{
    whole_file file;
    common::unique_fd fd;
    // Three outcomes are told apart: negative for something that is no regular file, zero for a
    // failed open with its reason in errno, and positive for an open descriptor, which fd then
    // closes on every return.
    const int opened = open_regular(path, fd);
    if (opened < 0) {
        file.error = "no regular file: lookups take it for an unreadable alias file";
        return file;
    }
    if (opened == 0) {
        file.missing = errno == ENOENT;
        file.error = std::strerror(errno);
        return file;
    }
    std::string data;
    char buf[4096];
    ssize_t r;
    // The size is tested before each read, so the last one may carry the text up to 4095 bytes
    // past 65536. This bounds memory for a huge file.
    while (data.size() < 65536 && (r = common::read_retry(fd.get(), buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(r));
    // A read error after some good reads discards what was gathered, so a partial text is not
    // checked as if it were the file.
    if (r < 0) {
        file.error = std::strerror(errno);
        return file;
    }
    file.data = std::move(data);
    return file;
}

// The attribute names that some device of the machine has.
std::vector<std::string> attributes_of(const std::optional<std::vector<usb_device>>& devices)
{
    // Index i addresses the same attribute in attribute_names and in each device's attributes, so
    // both must keep one order. Without a device list the result is empty.
    std::vector<std::string> names;
    if (devices)
        for (std::size_t i = 0; i < attribute_names.size(); ++i)
            if (std::any_of(devices->begin(), devices->end(),
                            [&](const usb_device& d) { return d.attributes[i].has_value(); }))
                names.emplace_back(attribute_names[i]);
    return names;
}

// The part of alias file bytes that the reader reads.
std::string_view readable_part(std::string_view data)
{
    // The length limit is applied before the search for a zero byte, so a zero beyond the limit
    // plays no part. With none found, find gives npos and substr keeps everything.
    const std::string_view read = data.substr(0, std::min(data.size(), alias_file_max));
    return read.substr(0, read.find('\0'));
}

// What is wrong with the node that the alias text gives today, when portcall cannot use it.
std::optional<std::string> node_finding(const sources& src, const std::vector<usb_device>& devices,
                                        std::string_view data)
{
    // Resolving the same cut text that a lookup would see keeps this answer in step with real
    // lookups. An alias that gives no node is no finding here, since its adapter may just be
    // unplugged.
    const resolution r = resolve_text(readable_part(data), src);
    if (!r.node)
        return std::nullopt;
    if (std::optional<std::string> note = non_terminal_note(devices, *r.node))
        return "the alias gives " + *note;
    return std::nullopt;
}

// When the port line is why the alias resolves to nothing today while a device passes every
// other line: that device may be the adapter, put into another socket.
std::optional<std::string> port_finding(const sources& src, const std::vector<usb_device>& devices,
                                        std::string_view data)
{
    alias_settings set;
    selector_list sel;
    parse_text(readable_part(data), set, sel.list);
    // Without a port line, or when the alias resolves with it, the port cannot be the cause, so
    // nothing is tried further.
    if (!set.port || resolve(set, sel.list, src).node)
        return std::nullopt;
    // The port is copied for the message before reset() destroys it. The second resolve then
    // differs from the first in this one setting, so a node found now was kept out by the port
    // alone.
    const std::string port = *set.port;
    set.port.reset();
    const resolution elsewhere = resolve(set, sel.list, src);
    if (!elsewhere.node)
        return std::nullopt;
    // The node is traced back to the device that owns it, to name the socket the adapter sits in
    // now. If no listed device owns it, the message shows the node instead.
    const auto owner = std::find_if(devices.begin(), devices.end(), [&](const usb_device& d) {
        return std::find(d.own_nodes.begin(), d.own_nodes.end(), *elsewhere.node) !=
               d.own_nodes.end();
    });
    const std::string there = owner != devices.end() ? owner->name : shown(*elsewhere.node);
    return "no device in port " + shown(port) + " passes the other lines, but " + there +
           " does: if it is the adapter, it was moved to another socket (an alias with a port "
           "line holds only while the adapter stays in its socket)";
}

} // namespace

std::vector<finding> check_alias_text(std::string_view data,
                                      const std::vector<std::string>& attributes_here)
{
    std::vector<finding> found;
    // Line number 0 marks a finding about the file as a whole; check_command prints it without a
    // number.
    if (data.empty())
        found.push_back({0, "empty: lookups take the alias for none, and an empty system file "
                            "hides the home file of the same name"});
    std::string_view read = data.substr(0, std::min(data.size(), alias_file_max));
    // The earliest stop wins: a zero byte within the limit ends the reading first, so the length
    // finding is then left out. Otherwise alias_file_max is the index of the first unread byte,
    // and the finding names the line it lies on.
    if (const auto zero = read.find('\0'); zero != std::string_view::npos) {
        found.push_back({line_of(data, zero), "zero byte: the reader stops here"});
        read = read.substr(0, zero);
    } else if (data.size() > alias_file_max) {
        found.push_back({line_of(data, alias_file_max),
                         "the reader reads only the first " + std::to_string(alias_file_max) +
                             " bytes of a file: the rest, from here on, is not read"});
    }
    for (const alias_line& line : alias_lines(read)) {
        // This test comes first so that a commented-out setting gives one finding about comments
        // and does not also go through check_setting.
        if (looks_like_comment(line.text)) {
            found.push_back({line.number, line.has_equals
                                              ? "there are no comments: this line is a selector "
                                                "on " +
                                                    shown(line.key)
                                              : "there are no comments: this line is ignored "
                                                "only because it has no '='"});
        } else if (!line.has_equals) {
            // The carriage return is dropped so that the empty lines of a CR LF file are not
            // reported one by one.
            const std::string_view text =
                line.text.ends_with('\r') ? line.text.substr(0, line.text.size() - 1) : line.text;
            if (!text.empty())
                found.push_back({line.number, "no '=' in the line: it is ignored"});
        } else {
            check_setting(line, attributes_here, found);
        }
    }
    return found;
}

int check_command(const sources& src, const std::vector<std::string>& args, output& o)
{
    std::vector<std::string> paths;
    // The status only rises: exit_no for something reported, then the higher exit_no_alias_file.
    // Later steps use std::max so that a finding in one file does not cover up that another was
    // absent.
    int status = exit_ok;
    const auto no_file = [&](const std::string& what) {
        o.err += "hwalias: " + what + "\n";
        status = exit_no_alias_file;
    };
    if (args.empty()) {
        for (const std::string& name : alias_names(src)) {
            const std::string system_path = system_alias_path(src.alias_dir, name);
            struct stat st;
            // lstat looks at the entry itself, so a dangling symbolic link is still listed and its
            // failure to open gets reported later.
            if (::lstat(system_path.c_str(), &st) == 0)
                paths.push_back(system_path);
            if (const auto home = home_alias_path(name); home && ::lstat(home->c_str(), &st) == 0) {
                // The last path equals system_path only if it was added just above for this same
                // name, which means the system file exists and hides the home file.
                if (paths.empty() || paths.back() != system_path)
                    paths.push_back(*home);
                else {
                    o.out += *home + ": hidden by " + system_path + ": lookups never read it\n";
                    // A plain assignment is enough: no_file runs only after this loop, and only if
                    // paths is empty, which a hidden file rules out.
                    status = exit_no;
                }
            }
        }
        if (paths.empty())
            no_file("no alias files in " + src.alias_dir + " or $HOME/.hwalias.d");
    }
    for (const std::string& arg : args) {
        // A slash marks a file path, which is checked as given, unless the argument starts with
        // dev_prefix; that form and plain names are looked up as aliases.
        if (arg.find('/') != std::string::npos && !arg.starts_with(dev_prefix)) {
            paths.push_back(arg);
            continue;
        }
        const alias_text file = read_alias_file(src.alias_dir, std::string(alias_name(arg)));
        if (file.path.empty())
            no_file("no alias file for " + shown(alias_name(arg)));
        else
            paths.push_back(file.path);
    }
    // The devices are scanned once, so all files are judged against the same state of the machine.
    const std::optional<std::vector<usb_device>> devices = usb_devices(src);
    const std::vector<std::string> attributes_here = attributes_of(devices);
    for (const std::string& path : paths) {
        const whole_file file = read_whole(path);
        if (file.missing) {
            no_file("no alias file " + path);
            continue;
        }
        if (!file.data) {
            o.out += path + ": " + file.error + "\n";
            status = std::max(status, exit_no);
            continue;
        }
        std::vector<finding> found = check_alias_text(*file.data, attributes_here);
        if (devices)
            for (const auto& what :
                 {node_finding(src, *devices, *file.data), port_finding(src, *devices, *file.data)})
                if (what)
                    found.push_back({0, *what});
        for (const finding& f : found) {
            o.out += path + (f.line > 0 ? ":" + std::to_string(f.line) : "") + ": " + f.what + "\n";
            status = std::max(status, exit_no);
        }
    }
    return status;
}

} // namespace hwalias
