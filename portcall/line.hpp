// The serial line: opening it, holding it, its settings, and the message sent to the device.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <termios.h>

namespace portcall {

// Sent ahead of the message words with "-preamble" (it holds a zero byte: 4 bytes of data).
constexpr char preamble[4] = {'\xAA', '\x00', '\xFF', '\x01'};

// Input flags of the run's line settings, assigned whole: every flag but these five is set
// (ignore breaks, framing errors and carriage returns, strip bit 7, XON/XOFF output flow
// control, and every bit above). Cleared: no parity marks or check, no input mapping, no XOFF
// sent by the host.
constexpr tcflag_t cleared_input_flags = PARMRK | INPCK | INLCR | IUCLC | IXOFF;
constexpr tcflag_t line_input_flags = ~cleared_input_flags;

// Opens the device without waiting for modem lines and without making it the controlling
// terminal, then switches it to blocking I/O. Returns the descriptor, or -1 (errno set).
int open_line(const std::string& path);

// Takes the line for this run alone with flock(LOCK_EX|LOCK_NB), as other serial programs do.
// False when another open of the device holds it (errno EWOULDBLOCK) or flock failed.
bool hold_line(int fd);
// Lets go of the flock that hold_line() took; the descriptor stays open.
void release_line(int fd);

// The line settings used for the run, built from the ones found: raw, 8 data bits, receiver on,
// modem lines ignored, at the given speed. VMIN and VTIME stay as they were, so a user's
// `stty min 0 time N` still gives a reply timeout; only VMIN 0 with VTIME 0 (a line left
// polling) becomes VMIN 1, so that reads wait. The settings found are put back at the end.
termios line_settings(const termios& old, speed_t speed);

// How long a read of a line with these settings waits for its first byte: with VMIN 0, VTIME
// tenths of a second (0: not at all); with VMIN above 0 as long as it takes (none).
std::optional<std::chrono::milliseconds> quiet_limit(const termios& tp);

// Discards unread input, puts the new settings in force, and discards again what came in
// under the old ones meanwhile. False when tcsetattr fails.
bool apply_line_settings(int fd, const termios& tp);

// Puts the saved settings back. False when tcsetattr fails.
bool restore_line_settings(int fd, const termios& old);

// The bytes sent to the device: the preamble when asked for, then each word followed by one
// carriage return.
std::string build_message(const char* const words[], int count, bool with_preamble);

// Writes the whole message, continuing short writes. False on an error (errno set; EINTR when
// a stop signal came, see write_unless_stopped()).
bool send_message(int fd, const std::string& message);

} // namespace portcall
