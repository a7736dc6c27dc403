// hwalias.hpp: the alias library's C++ face for the programs built with it (portcall): what a
// lookup found, and the lookup on the running system's alias files and USB devices.
#pragma once

#include "format.hpp"

#include <optional>
#include <string>

namespace hwalias {

// What a lookup found:
// - `result`: that of hwalias_lookup2(): -1 no usable alias file, 0 resolved to nothing, n > 0
//   the number of devices that passed the alias file's selectors;
// - `text`: the whole answer, the node ("/dev/NODE" when the argument began with "/dev/", else
//   NODE) or the argument itself;
// - `constdev`: the alias file's "devname" value, absent when it has none or the result is -1;
// - `file`: the alias file that was opened, also when it gave no data; empty when none could be.
struct answer {
    int result = -1;
    std::string text;
    std::optional<std::string> constdev;
    std::string file;
};

// Resolves `devname` against /etc/hwalias.d/NAME.conf (or $HOME/.hwalias.d/NAME.conf) and the
// USB devices in /sys/bus/usb/devices, as hwalias_lookup2() does.
answer lookup(const char* devname);

} // namespace hwalias
