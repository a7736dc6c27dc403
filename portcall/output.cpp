// The output file (opened, and reopened for log rotation) and the messages of a run.
#include "output.hpp"

#include "exit_status.hpp"
#include "fd.hpp"
#include "io.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {
namespace {

// What reopen_output_file() needs: the name as given, the absolute name it is reopened by
// (a relative one joined to the directory the run started in, since the detach moves to "/"),
// and the umask the run started with (the detach sets its own). No descriptor of the start
// directory is kept: the background process holds nothing but its standard descriptors and
// the line, and the directory's file system can be unmounted.
std::string output_name;
std::string reopen_path;
int reopen_errno = 0; // why there is no reopen_path (getcwd failed), or 0
mode_t start_umask = 022;
bool output_reopenable = false;

// A symbolic link at the data file's name is followed only when it belongs to the run's user
// or root: a link that another user put into a directory they may write must not make this
// run (root, as a rule) append records to a file of that user's choosing.
bool trusted_link_owner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// As many links in a row as the kernel follows in one path (MAXSYMLINKS).
constexpr int link_hops_max = 40;

// The path that the link text `target` of a link at `path` points to.
std::string link_destination(const std::string& path, const std::string& target)
{
    if (target.starts_with('/'))
        return target;
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + target;
}

// Opens the data file at `path` for appending, created with mode 0644 under the umask, without
// going through a link of another user. The name is opened with O_NOFOLLOW, so only a plain
// file can be opened through it; when a link stands there, the link itself is opened
// (O_PATH), its owner judged and its text read through that one descriptor, and the name it
// points to is opened the same way, link by link. Whatever is swapped in at a name between
// these steps is itself opened without following, so no swap can lead the open past the check.
// Refused: -1 with errno EACCES.
int open_data_file(std::string path)
{
    for (int hops = 0;; ++hops) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != ELOOP || hops == link_hops_max)
            return fd;
        // ELOOP: a link at the name (or too many links in the directories on the way).
        common::unique_fd link{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        struct stat st;
        if (!link || ::fstat(link.get(), &st) < 0)
            return -1;
        if (!S_ISLNK(st.st_mode))
            continue; // the link was replaced by a file meanwhile: open that
        if (!trusted_link_owner(st.st_uid)) {
            errno = EACCES;
            return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
        if (n < 0)
            return -1;
        if (static_cast<std::size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return -1;
        }
        path = link_destination(path, std::string(target, static_cast<std::size_t>(n)));
    }
}

} // namespace

int open_output(const std::string& filename, int target)
{
    const int ofd = open_data_file(filename);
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
    if (!reopenable || filename.starts_with('/')) {
        reopen_path = filename;
        return;
    }
    char* start_dir = ::getcwd(nullptr, 0);
    if (start_dir == nullptr) {
        reopen_errno = errno; // every reopen fails then; the file open now is kept
        return;
    }
    reopen_path = std::string(start_dir) + "/" + filename;
    std::free(start_dir);
}

bool reopen_output_file()
{
    if (!output_reopenable || reopen_path.empty()) {
        errno = output_reopenable ? reopen_errno : EBADF;
        return false;
    }
    const mode_t run_umask = ::umask(start_umask);
    const int ofd = open_data_file(reopen_path);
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

} // namespace portcall
