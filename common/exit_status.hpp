// Exit statuses of every program of the project, named for what they tell the caller; each
// program's manual page lists its own.
#pragma once

namespace common {

// portcall and meterd (portcall.1).

// The run ended normally; also the started process of a detached run.
constexpr int exit_ok = 0;
// A record line could not be written in a run that had not detached, or the detach's fork
// failed.
constexpr int exit_write_error = 1;
constexpr int exit_fork_failed = 1;
// The output file of -f could not be opened.
constexpr int exit_output_file = 2;
// No reply: a query ended without a record line; or a logger heard no record for -t seconds.
constexpr int exit_no_record = 3;
// Usage, and every failure of the lock, the open, the line settings and the message: exit(-1).
constexpr int exit_usage_or_failure = 255;

// The hwalias command (hwalias.1).
namespace hwalias_exit {
constexpr int exit_ok = 0;
// show: the alias resolves to nothing; new: refused, nothing written; check: something reported;
// list: the USB device directory cannot be read.
constexpr int exit_no = 1;
// show and check: no usable alias file (none, or an empty or unreadable one).
constexpr int exit_no_alias_file = 2;
// The command line is not understood.
constexpr int exit_usage = 255;
} // namespace hwalias_exit

// colsift (colsift.1).
namespace colsift_exit {
// The end of the input was reached, or a text asked for (--help, --version) was written.
constexpr int exit_ok = 0;
// Reading, writing or holding a line failed.
constexpr int exit_io_failure = 1;
// exit(-1): the usage text, a refused argument.
constexpr int exit_usage_or_refused = 255;
} // namespace colsift_exit

} // namespace common
