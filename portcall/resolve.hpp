// The device argument resolved through the alias library: the path to lock and to open.
#pragma once

#include "hwalias.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace portcall {

// The device path for `arg` and what its lookup found: the node that an alias resolved to,
// under /dev/ also when the alias was written without "/dev/"; otherwise the argument itself,
// so that a path that is no alias is opened as given (a relative one relative to the working
// directory).
std::string device_path(std::string_view arg, const hwalias::answer& found);

// The line that tells the user why an alias did not give a device and what to run next, when
// `arg` names an alias file that was found but resolved to nothing; otherwise nothing.
std::optional<std::string> alias_hint(std::string_view arg, const hwalias::answer& found);

// Resolves the device argument once (alias file and USB scan) into the path the run locks and
// opens, whole, however long. An alias file that resolves to nothing gets its hint on standard
// error; the argument is then opened as given.
std::string resolve_device(const char* arg);

} // namespace portcall
