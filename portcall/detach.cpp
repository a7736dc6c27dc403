// The detach step of a run.
#include "detach.hpp"

#include "lock.hpp"
#include "signals.hpp"
#include "unfortified.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace portcall {

namespace {

// Puts /dev/null on each standard descriptor that is not open, so that no later open lands
// there. The serial line keeps its number even when it is 0 or 2 (started with them closed).
void null_standard_descriptors()
{
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0)
        return;
    for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO; ++std_fd)
        if (std_fd != null_fd && ::fcntl(std_fd, F_GETFD) < 0)
            ::dup2(null_fd, std_fd);
    if (null_fd > STDERR_FILENO)
        ::close(null_fd);
}

// Closes the descriptors from `first` to `last` (inclusive).
void close_range_of(unsigned int first, unsigned int last)
{
    if (first > last)
        return;
    if (::close_range(first, last, 0) == 0)
        return;
    // A kernel without close_range (before 5.9): one by one, up to the limit.
    const unsigned int limit = static_cast<unsigned int>(std::max(::getdtablesize(), 0));
    for (unsigned int i = first; i <= std::min(last, limit); ++i)
        ::close(static_cast<int>(i));
}

// The started process after the fork: waits until the background process `child` has put its
// id into the lock record (it closes its end of `ready`, or ends), then ends with status 0. A
// stop signal meanwhile is passed on to the background process, which puts the line back and
// removes the lock as at any end; once it has ended, the started process ends by the signal
// too, so that whoever sent it sees no run left behind.
[[noreturn]] void hand_over_to(pid_t child, int ready)
{
    // The noted signals are held back from the check until ppoll, which lets them in
    // atomically with the start of the wait: one that comes after the check is not missed.
    held_signals held;
    for (;;) {
        int r = -1;
        errno = EINTR;
        if (!stop_signal()) {
            pollfd p{ready, POLLIN, 0};
            r = ppoll_unfortified(&p, 1, nullptr, held.during_wait());
        }
        if (r > 0 || (r < 0 && errno != EINTR))
            ::_exit(0); // the background process got this far: the run is its own now
        if (const int sig = stop_signal()) {
            ::kill(child, sig);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            end_by_signal(sig);
        }
    }
}

} // namespace

void close_all_but(const int* keep, int count)
{
    std::vector<unsigned int> kept;
    for (int i = 0; i < count; ++i)
        if (keep[i] >= 0)
            kept.push_back(static_cast<unsigned int>(keep[i]));
    std::sort(kept.begin(), kept.end());
    unsigned int first = 0;
    for (const unsigned int k : kept) {
        if (k > first)
            close_range_of(first, k - 1);
        first = std::max(first, k + 1);
    }
    close_range_of(first, UINT_MAX);
}

detached detach(int fd, int also)
{
    if (::getppid() == 1)
        return detached::no;
    // The started process ends only when the background process has put its own id into the
    // lock record: until then the record names the started process, which is still alive, so
    // no other run can take the lock for stale in between.
    int ready[2];
    if (::pipe(ready) < 0)
        return detached::failed;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return detached::failed;
    }
    if (child > 0) {
        ::close(ready[1]);
        hand_over_to(child, ready[0]);
    }
    ::close(ready[0]);
    ::setsid();
    lockfile_update();
    ::close(ready[1]);
    const int keep[] = {fd, STDOUT_FILENO, also};
    close_all_but(keep, 3);
    null_standard_descriptors();
    ::umask(027);
    // Not looked at: the run goes on in whatever directory it is.
    [[maybe_unused]] const int chdir_result = ::chdir("/");
    return detached::yes;
}

} // namespace portcall
