// Device lock files in the UUCP manner: LCK.. files in /var/lock that name the owning process.
#pragma once

#include <string>

namespace portcall {

// The device path the lock is for, as resolved from the device argument; it is also the path
// that is opened. Held whole, however long (the lock name derived from it has its own bound).
inline std::string dial_tty;
// The lock path, built anew by every lock attempt; empty until the first.
inline std::string lockfile;
// Lock attempts left; the run gives up when it reaches 0.
inline int retry = 6;

} // namespace portcall
