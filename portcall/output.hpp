// Where a run's record lines go: standard output, the output file of -f (reopened on request
// for log rotation).
#pragma once

#include <string>

#include <sys/types.h>

namespace portcall {

// Opens `filename` for appending (created with mode 0644 under the umask) and makes it
// descriptor `target`; no other descriptor refers to it afterwards. A symbolic link at the name
// is followed only when its owner is the run's user or root, link by link. Returns 0, or -1
// when the file cannot be opened (errno says why, EACCES for another user's link; `target` is
// then untouched).
int open_output(const std::string& filename, int target);
// The output-file step: `filename` becomes standard output. Prints "Failed to open '%s'" and
// ends the program with status 2 when it cannot be opened. With reopenable, the file is kept
// in mind for reopen_output_file(): its name, made absolute with the path of the directory the
// run started in, and the umask the run started with.
void open_output_file_or_exit(const std::string& filename, bool reopenable);
// Opens the output file again by its name, as standard output, for log rotation: a file moved
// away keeps what was written to it, and the next record line goes to a new file at the name.
// False when it cannot be opened, also when another user's link stands at the name (standard
// output stays as it was, so the run keeps writing to the file it had; errno set).
bool reopen_output_file();
// The name given to open_output_file_or_exit().
const std::string& output_file_name();

} // namespace portcall
