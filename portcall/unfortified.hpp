// Calls that must not go through glibc's fortified inlines, from a file built without
// _FORTIFY_SOURCE (unfortified.cpp).
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

namespace portcall {

// ppoll. The fortified ppoll of glibc 2.36 (bits/poll2.h) calls the ppoll of 32-bit time even
// where time_t has 64 bits (armhf, built with _TIME_BITS=64): its timeout is then read as two
// other numbers, and a wait of seconds ends at once. Unfortified, the header names the ppoll of
// the build's time_t. (The check that fortifying adds, the count of descriptors against the
// array's size, has nothing to find here: every call passes one descriptor or none.)
int ppoll_unfortified(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);

} // namespace portcall
