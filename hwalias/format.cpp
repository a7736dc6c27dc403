// Where alias files live.
#include "format.hpp"

#include <cstdlib>

namespace hwalias {

// Builds the paths of alias files as DIR/NAME.conf by joining text, without checking that a file
// exists; the home variants give nothing when HOME is unset.
std::string alias_path(std::string_view dir, std::string_view name)
{
    std::string path{dir};
    path.append("/").append(name).append(alias_file_ext);
    return path;
}

std::string system_alias_path(const std::string& alias_dir, const std::string& name)
{
    return alias_path(alias_dir, name);
}

std::optional<std::string> home_alias_dir()
{
    const char* home = std::getenv("HOME");
    // Only an unset HOME gives nothing; an empty one yields "/.hwalias.d".
    if (home == nullptr)
        return std::nullopt;
    return std::string(home) + "/" + std::string(home_alias_subdir);
}

std::optional<std::string> home_alias_path(const std::string& name)
{
    const std::optional<std::string> dir = home_alias_dir();
    if (!dir)
        return std::nullopt;
    return alias_path(*dir, name);
}

} // namespace hwalias
