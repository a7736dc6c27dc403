// Exit statuses of portcall and meterd, named for what they tell the caller (see portcall.1).
#pragma once

namespace common {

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

} // namespace common
