// Path texts taken apart the way the C library's basename() does, without touching its buffer.
#pragma once

#include <string_view>

namespace common {

// The last component of a path, as POSIX basename() gives it: trailing slashes do not count,
// "/" stays "/", and the empty path gives ".".
inline std::string_view last_component(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return ".";
    if (path == "/")
        return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace common
