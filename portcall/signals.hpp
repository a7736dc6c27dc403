// The signals that end a run. The handler only notes them; the waits of the run (the read
// loop, the lock pauses, the writes) notice the note and the run leaves through its usual end
// steps, then ends by the same signal.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>

#include <unistd.h>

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
// Whether SIGHUP asked for the output file to be reopened since the last call; clears it.
inline bool take_reopen_request()
{
    if (!reopen_requested)
        return false;
    reopen_requested = 0;
    return true;
}

// Holds the noted signals back while a loop checks its flags, so that one that comes after the
// check is not left waiting for the next byte: the wait lets them in atomically with its start
// (ppoll with during_wait()). A write that may block for good (a pipe nobody reads) lets them
// in for its time, so that a stop signal interrupts it. hold() and let_in() cost a call only
// when the state changes; the destructor lets the signals in when they are held.
class held_signals {
  public:
    held_signals();
    ~held_signals();
    held_signals(const held_signals&) = delete;
    held_signals& operator=(const held_signals&) = delete;

    void hold();
    void let_in();
    // The signal mask to wait with: the one found, the noted signals let in.
    const sigset_t* during_wait() const { return &open_; }

  private:
    sigset_t open_;
    bool held_ = false;
};

namespace detail {
// write_unless_stopped once `written` bytes of the n went out: the short writes, the
// interruptions and the stop signals.
bool write_rest_unless_stopped(int fd, const char* data, std::size_t n, std::size_t& written);
} // namespace detail

// Writes all n bytes, continuing short writes and retrying interruptions. A stop signal before
// the first byte drops the data whole (false, errno EINTR). A stop signal once some bytes are
// out gives the rest about a second to follow; then the data stays cut (false, errno EINTR).
// `written` counts the bytes that went out. Other failures: false with write's errno.
inline bool write_unless_stopped(int fd, const char* data, std::size_t n, std::size_t& written)
{
    // A record line nearly always goes out whole in one write: that write is made here, inline.
    // Where every return after a system call mispredicts (kernels that guard returns against
    // speculation), each call between the logger's read loop and its write costs a few per
    // cent of the logger's work on a record.
    written = 0;
    if (!stop_requested && n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w == static_cast<ssize_t>(n)) {
            written = n;
            return true;
        }
        if (w < 0 && errno != EINTR)
            return false;
        if (w > 0)
            written = static_cast<std::size_t>(w);
    }
    return detail::write_rest_unless_stopped(fd, data, n, written);
}

// Pauses for `d` unless a stop signal comes; false when one came.
bool pause_unless_stopped(std::chrono::milliseconds d);

// Ends the process by `sig`, its default action, as if no handler had been installed.
[[noreturn]] void end_by_signal(int sig);

} // namespace portcall
