// Where the records of a run go: the output file as standard output, and the detach into a
// background process that keeps the serial line and standard output.
#pragma once

#include <string>

namespace portcall {

// Opens `filename` for appending (created with mode 0644 under the umask) and makes it
// descriptor `target`; no other descriptor refers to it afterwards. Returns 0, or -1 when the
// file cannot be opened (errno says why; `target` is then untouched).
int open_output(const std::string& filename, int target);
// The output-file step: `filename` becomes standard output. Prints "Failed to open '%s'" and
// ends the program with status 2 when it cannot be opened.
void open_output_file_or_exit(const std::string& filename);

// What the detach step did.
enum class detached {
    yes,    // this is the background process
    no,     // parent process id 1 (init, a service manager): the run stays in this process
    failed, // the pipe or the fork failed: nothing was split off
};

// The detach step. Forks; the started process waits until the background process has written
// its own id into the lock record, then ends with status 0. The background process starts a
// session of its own, keeps `fd` (the serial line) and descriptor 1, has /dev/null on the other
// standard descriptors and nothing else open, umask 027 and working directory "/". When the
// parent process id is already 1 nothing is done.
detached detach(int fd);

// Closes every descriptor but those in `keep` (close_range where the kernel has it, so that a
// limit of a million descriptors costs nothing).
void close_all_but(const int* keep, int count);

} // namespace portcall
