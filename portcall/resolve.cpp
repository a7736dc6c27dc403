// The device argument resolved through the alias library: the path to lock and to open.
#include "resolve.hpp"

namespace portcall {

std::string device_path(std::string_view arg, const hwalias::answer& found)
{
    // A bare node name is a name under /dev, not a file in the working directory.
    if (found.result > 0 && !arg.starts_with("/dev/"))
        return "/dev/" + found.text;
    return found.text;
}

std::string resolve_device(const char* arg)
{
    return device_path(arg, hwalias::lookup(arg));
}

} // namespace portcall
