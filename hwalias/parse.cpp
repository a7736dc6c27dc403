// Alias files: lines of key=value that say which USB device an alias stands for.
#include "internal.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>

namespace hwalias {
namespace {

// Alias files are a few short lines; whatever lies beyond this many bytes is not read.
constexpr std::size_t alias_file_max = 511;

// Opens alias_dir/NAME.conf or, when that cannot be opened, $HOME/.hwalias.d/NAME.conf.
common::unique_fd open_alias_file(const std::string& alias_dir, const std::string& devname)
{
    const std::string system_path = alias_dir + "/" + devname + ".conf";
    common::unique_fd fd{::open(system_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd)
        return fd;
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        return fd;
    const std::string home_path = std::string(home) + "/.hwalias.d/" + devname + ".conf";
    return common::unique_fd{::open(home_path.c_str(), O_RDONLY | O_CLOEXEC)};
}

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

} // namespace

int parse(const std::string& alias_dir, const std::string& devname,
          std::optional<std::string>& class_, std::optional<std::string>& devpattern,
          std::optional<std::string>& constdev, devinfo_head& sel)
{
    class_.reset();
    devpattern.reset();
    constdev.reset();
    const common::unique_fd fd = open_alias_file(alias_dir, devname);
    if (!fd)
        return -1;
    char data[alias_file_max];
    const ssize_t r = common::read_retry(fd.get(), data, sizeof data);
    if (r <= 0)
        return -2; // an empty or unreadable system file hides the home file
    std::string_view rest(data, ::strnlen(data, static_cast<std::size_t>(r)));
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = unquote(line.substr(eq + 1));
        if (key == "class")
            class_ = value;
        else if (key == "dev")
            devpattern = value;
        else if (key == "devname")
            constdev = value;
        else
            add_selector(sel, key, value);
    }
    return 0;
}

} // namespace hwalias
