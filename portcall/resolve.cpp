// The device argument resolved through the alias library: the path to lock and to open.
#include "resolve.hpp"

#include "io.hpp"

#include <unistd.h>

namespace portcall {

std::string device_path(std::string_view arg, const hwalias::answer& found)
{
    // A bare node name is a name under /dev, not a file in the working directory.
    if (found.result > 0 && !arg.starts_with(hwalias::dev_prefix))
        return std::string(hwalias::dev_prefix) + found.text;
    return found.text;
}

std::optional<std::string> alias_hint(std::string_view arg, const hwalias::answer& found)
{
    if (found.result > 0 || found.file.empty())
        return std::nullopt;
    const std::string name{hwalias::alias_name(arg)};
    const std::string next = "; try: hwalias show " + name + "\n";
    // -1 with a file: it was there but empty, unreadable or no regular file.
    if (found.result < 0)
        return "Alias " + name + ": " + found.file + " is empty or cannot be read" + next;
    return "Alias " + name + " (" + found.file + ") resolves to no device" + next;
}

std::string resolve_device(const char* arg)
{
    const hwalias::answer found = hwalias::lookup(arg);
    if (const std::optional<std::string> hint = alias_hint(arg, found))
        (void)common::write_all(STDERR_FILENO, hint->data(), hint->size());
    return device_path(arg, found);
}

} // namespace portcall
