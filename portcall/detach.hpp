// The detach into a background process that keeps the serial line and standard output.
#pragma once

namespace portcall {

// What the detach step did.
enum class detached {
    yes,    // this is the background process
    no,     // parent process id 1 (init, a service manager): the run stays in this process
    failed, // the pipe or the fork failed: nothing was split off
};

// The detach step. Forks; the started process waits until the background process has written
// its own id into the lock record, then ends with status 0; a stop signal meanwhile ends the
// background process first, then the started process by the same signal. The background
// process starts a session of its own, keeps `fd` (the serial line, -1 while a run waits for
// it), descriptor 1 and `also` (-1: none; -m's hold on the board's buffer), has /dev/null on the
// other standard descriptors and nothing else open, umask 027 and working directory "/". When
// the parent process id is already 1 nothing is done.
detached detach(int fd, int also = -1);

// Closes every descriptor but those in `keep` (close_range where the kernel has it, so that a
// limit of a million descriptors costs nothing).
void close_all_but(const int* keep, int count);

} // namespace portcall
