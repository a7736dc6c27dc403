// The signals that end a run. The handler only notes them; the waits of the run (the read
// loop, the lock pauses, the writes) notice the note and the run leaves through its usual end
// steps, then ends by the same signal.
#pragma once

#include <chrono>
#include <csignal>

namespace portcall {

// Ignores SIGPIPE, so that a reader that went away is a write error. Notes SIGTERM, SIGINT,
// SIGHUP and SIGQUIT (without SA_RESTART: a call blocked in the kernel returns EINTR), except
// those the run was started with ignored (as by `cmd &` in a script), which stay ignored. With
// hup_reopens, SIGHUP asks for the output file to be reopened instead of ending the run.
void install_signal_handlers(bool hup_reopens);

// What the handler notes. Only the handler sets them (and take_reopen_request() clears its
// flag); they are checked once per record line, so they are read inline, not through calls.
inline volatile std::sig_atomic_t stop_requested = 0;   // the signal number, or 0
inline volatile std::sig_atomic_t reopen_requested = 0; // SIGHUP of a log-rotating run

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
// Whether SIGHUP asked for the output file to be reopened since the last call; clears it.
inline bool take_reopen_request()
{
    if (!reopen_requested)
        return false;
    reopen_requested = 0;
    return true;
}

// Waits until `fd` is readable (fd -1: only the time), at most timeout_ms (negative: no
// limit). The noted signals get in only during the wait itself, so a signal that came before
// it is never left waiting for the next byte: then the wait does not begin. Returns 1 when fd
// is readable, 0 when the time is up, -1 with errno EINTR when a signal asked to stop (or, with
// reopen_too, to reopen), -1 with another errno when poll failed.
int wait_unless_signalled(int fd, int timeout_ms, bool reopen_too);

// Pauses for `d` unless a stop signal comes; false when one came.
bool pause_unless_stopped(std::chrono::milliseconds d);

// Ends the process by `sig`, its default action, as if no handler had been installed.
[[noreturn]] void end_by_signal(int sig);

} // namespace portcall
