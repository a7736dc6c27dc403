// The signals that end a run. The handler only notes them; the waits of the run (the read
// loop, the lock pauses, the writes) notice the note and the run leaves through its usual end
// steps, then ends by the same signal.
#pragma once

#include <chrono>
#include <csignal>

namespace portcall {

// Ignores SIGPIPE, so that a reader that went away is a write error. Notes SIGTERM, SIGINT,
// SIGHUP and SIGQUIT (without SA_RESTART: a call blocked in the kernel returns EINTR), except
// those the run was started with ignored (as by `cmd &` in a script), which stay ignored.
void install_signal_handlers();

// What the handler notes. Only the handler sets it; it is checked once per record line, so it
// is read inline, not through a call.
inline volatile std::sig_atomic_t stop_requested = 0; // the signal number, or 0

// The signal that asked the run to end, or 0.
inline int stop_signal()
{
    return stop_requested;
}
// The same as a flag for the write loops of common/io.hpp.
inline const volatile std::sig_atomic_t* stop_flag()
{
    return &stop_requested;
}

// Waits until `fd` is readable (fd -1: only the time), at most timeout_ms (negative: no
// limit). The noted signals get in only during the wait itself, so a signal that came before
// it is never left waiting for the next byte: then the wait does not begin. Returns 1 when fd
// is readable, 0 when the time is up, -1 with errno EINTR when a signal asked to stop, -1 with
// another errno when poll failed.
int wait_unless_signalled(int fd, int timeout_ms);

// Pauses for `d` unless a stop signal comes; false when one came.
bool pause_unless_stopped(std::chrono::milliseconds d);

// Ends the process by `sig`, its default action, as if no handler had been installed.
[[noreturn]] void end_by_signal(int sig);

} // namespace portcall
