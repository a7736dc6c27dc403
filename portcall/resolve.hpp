// The device argument resolved through the alias library: the path to lock and to open.
#pragma once

#include "hwalias.hpp"

#include <string>
#include <string_view>

namespace portcall {

// The device path for `arg` and what its lookup found: the node that an alias resolved to,
// under /dev/ also when the alias was written without "/dev/"; otherwise the argument itself,
// so that a path that is no alias is opened as given (a relative one relative to the working
// directory).
std::string device_path(std::string_view arg, const hwalias::answer& found);

// Resolves the device argument once (alias file and USB scan) into the path the run locks and
// opens, whole, however long.
std::string resolve_device(const char* arg);

} // namespace portcall
