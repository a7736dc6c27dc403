// What a run holds of its device (the lock file, the open line with its flock, the settings it
// found there) and the one attempt that takes it all again after the line went away.
#pragma once

#include "lock.hpp"

#include <string>

#include <termios.h>

namespace portcall {

struct held_device {
    std::string path;     // the node that is locked and opened
    int fd = -1;          // the serial line, once open
    termios old{};        // its settings as found
    termios run{};        // the run's own settings
    bool set = false;     // whether the run's own settings were put in force
    bool hung_up = false; // the line hung up: its settings cannot be put back, nor need to be
};

// What an attempt at the device found.
enum class device_state {
    ready,      // locked, open, flocked, the run's settings in force
    missing,    // no node at the path, or one without a device behind it
    unopenable, // a node that cannot be opened yet (no permission while udev sets its group,
                // busy)
    locked,     // another program holds the lock file or the line
    not_a_line, // opened, but no terminal line
};

// What a failed open (errno `error`) says of the device: gone, or there and not to be had yet.
device_state state_of_open_error(int error);

struct attempt {
    device_state state = device_state::missing;
    int error = 0; // the errno behind missing, unopenable and not_a_line
};

// One attempt at the device at `path`, as the start of a run does it, but without pauses and
// without ending the run: the lock file in `dir`, the open, the flock, the settings found
// (saved into `d`), the run's own at `speed`. Whatever it took is let go again unless the
// device is ready; a node that does not exist gets no lock file.
attempt take_device(held_device& d, const std::string& path, speed_t speed,
                    const std::string& dir = lock_dir);

// Lets go of the device: the run's settings are put back unless the line hung up (then they
// cannot be), the flock goes, the descriptor is closed (so that the adapter can come back under
// the same node) and the lock file is removed (the node is gone; another adapter may get its
// name). Whether the settings were put back.
bool let_go(held_device& d);

} // namespace portcall
