// The run's messages: on standard error, or to syslog once the run has detached and standard
// error is /dev/null.
#pragma once

#include <string>

#include <syslog.h>

namespace portcall {

// From now on, messages go to syslog (facility daemon, ident `ident`, with the process id).
void report_to_syslog(const std::string& ident);
// One message of the run, formatted like printf and ending with a newline: on standard error,
// or after report_to_syslog() to syslog at `priority` (without the newline).
void report(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A message formatted like printf, to be reported later.
std::string message(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace portcall
