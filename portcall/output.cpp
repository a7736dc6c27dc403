// The output file: opened, and opened again for log rotation.
#include "output.hpp"

#include "exit_status.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {
namespace {

// What reopen_output_file() needs: the name as given, where a relative one lies, and the
// umask the run started with (the detach sets its own).
std::string output_name;
int output_dir = -1;
mode_t start_umask = 022;
bool output_reopenable = false;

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

void open_output_file_or_exit(const std::string& filename, bool reopenable)
{
    start_umask = ::umask(0);
    ::umask(start_umask);
    if (open_output(filename, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "Failed to open '%s'\n", filename.c_str());
        std::exit(common::exit_output_file);
    }
    output_name = filename;
    output_reopenable = reopenable;
    if (reopenable && !filename.starts_with('/'))
        output_dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool reopen_output_file()
{
    if (!output_reopenable) {
        errno = EBADF;
        return false;
    }
    const mode_t run_umask = ::umask(start_umask);
    const int ofd = ::openat(output_dir >= 0 ? output_dir : AT_FDCWD, output_name.c_str(),
                             O_RDWR | O_CREAT | O_APPEND, 0644);
    const int open_errno = errno;
    ::umask(run_umask);
    if (ofd < 0) {
        errno = open_errno;
        return false;
    }
    if (ofd != STDOUT_FILENO) {
        ::dup2(ofd, STDOUT_FILENO);
        ::close(ofd);
    }
    return true;
}

const std::string& output_file_name()
{
    return output_name;
}

int output_dir_fd()
{
    return output_dir;
}

} // namespace portcall
