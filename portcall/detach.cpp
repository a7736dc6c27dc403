// The output-file step and the detach step of a run.
#include "detach.hpp"

#include "exit_status.hpp"
#include "io.hpp"
#include "lock.hpp"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {

namespace {

// Closes every descriptor but `fd` (the serial line) and standard output.
void close_other_descriptors(int fd)
{
    for (int i = ::getdtablesize(); i >= 0; --i)
        if (i != fd && i != STDOUT_FILENO)
            ::close(i);
}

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

} // namespace

int open_output(const std::string& filename, int target)
{
    const int ofd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    if (ofd < 0)
        return -1;
    // Started with `target` closed, the open itself may have given that number.
    if (ofd != target) {
        ::dup2(ofd, target);
        ::close(ofd);
    }
    return 0;
}

void open_output_file(const std::string& filename)
{
    if (open_output(filename, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "Failed to open '%s'\n", filename.c_str());
        std::exit(common::exit_output_file);
    }
}

bool detach(int fd)
{
    if (::getppid() == 1)
        return false;
    // The started process ends only when the background process has put its own id into the
    // lock record: until then the record names the started process, which is still alive, so
    // no other run can take the lock for stale in between.
    int ready[2];
    if (::pipe(ready) < 0)
        std::exit(common::exit_fork_failed);
    const pid_t child = ::fork();
    if (child < 0)
        std::exit(common::exit_fork_failed);
    if (child > 0) {
        ::close(ready[1]);
        char byte;
        common::read_retry(ready[0], &byte, 1); // returns at the child's close or its end
        ::_exit(0);
    }
    ::close(ready[0]);
    ::setsid();
    lockfile_update();
    ::close(ready[1]);
    close_other_descriptors(fd);
    null_standard_descriptors();
    ::umask(027);
    // Not looked at: the run goes on in whatever directory it is.
    [[maybe_unused]] const int chdir_result = ::chdir("/");
    return true;
}

} // namespace portcall
