// Alias files: lines of key=value that say which USB device an alias stands for.
#include "internal.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

namespace hwalias {
namespace {

// The value as the line gives it: a leading double quote is dropped, and with it the closing
// quote and whatever follows it.
std::string_view unquote(std::string_view value)
{
    if (value.empty() || value[0] != '"')
        return value;
    value.remove_prefix(1);
    const auto close = value.find('"');
    return close == std::string_view::npos ? value : value.substr(0, close);
}

void add_selector(devinfo_head& sel, std::string_view key, std::string_view value)
{
    devinfo* i = new_record<devinfo>();
    i->name = copy_text(key);
    i->value = copy_text(value);
    i->next = sel.head;
    sel.head = i;
}

// The setting that a line with `key` sets, or null when the line is a selector.
std::optional<std::string>* setting_of(alias_settings& set, std::string_view key)
{
    static_assert(setting_keys.size() == 5, "each setting key has its member here");
    if (key == key_class)
        return &set.class_;
    if (key == key_dev)
        return &set.devpattern;
    if (key == key_devname)
        return &set.constdev;
    if (key == key_port)
        return &set.port;
    if (key == key_interface)
        return &set.interface;
    return nullptr;
}

} // namespace

int open_regular(const std::string& path, common::unique_fd& fd)
{
    struct stat st;
    // Looked at before the open, because opening a terminal can already change its modem lines.
    // What stat cannot reach, open cannot either: no alias file is the common case.
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode))
        return -2;
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return 0;
    // Whatever was put at the path since the look above is not read either.
    if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))
        return -2;
    return 1;
}

alias_text read_alias_file(const std::string& alias_dir, const std::string& name)
{
    alias_text text;
    common::unique_fd fd;
    std::string path = system_alias_path(alias_dir, name);
    int opened = open_regular(path, fd);
    if (opened == 0) {
        const std::optional<std::string> home_path = home_alias_path(name);
        if (!home_path)
            return text;
        path = *home_path;
        opened = open_regular(path, fd);
    }
    if (opened == 0)
        return text;
    text.path = path;
    text.result = -2; // an empty, unreadable or irregular system file hides the home file
    if (opened < 0)
        return text;
    char data[alias_file_max];
    const ssize_t r = common::read_retry(fd.get(), data, sizeof data);
    if (r <= 0)
        return text;
    text.result = 0;
    text.data.assign(data, ::strnlen(data, static_cast<std::size_t>(r)));
    return text;
}

std::vector<alias_line> alias_lines(std::string_view data)
{
    std::vector<alias_line> lines;
    std::string_view rest = data;
    for (int number = 1; !rest.empty(); ++number) {
        const auto lf = rest.find('\n');
        const std::string_view text = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos)
            lines.push_back({number, text, false, {}, {}});
        else
            lines.push_back({number, text, true, text.substr(0, eq), unquote(text.substr(eq + 1))});
    }
    return lines;
}

void parse_text(std::string_view data, alias_settings& set, devinfo_head& sel)
{
    for (const alias_line& line : alias_lines(data)) {
        if (!line.has_equals)
            continue;
        if (std::optional<std::string>* setting = setting_of(set, line.key))
            *setting = line.value;
        else
            add_selector(sel, line.key, line.value);
    }
}

int parse(const std::string& alias_dir, const std::string& devname, alias_settings& set,
          devinfo_head& sel, std::string* path)
{
    set = {};
    const alias_text text = read_alias_file(alias_dir, devname);
    if (path != nullptr)
        *path = text.path;
    if (text.result == 0)
        parse_text(text.data, set, sel);
    return text.result;
}

} // namespace hwalias
