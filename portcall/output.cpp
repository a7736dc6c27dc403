// The output file (opened, and reopened for log rotation) and the messages of a run.
#include "output.hpp"

#include "exit_status.hpp"
#include "io.hpp"

#include <cerrno>
#include <cstdarg>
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

bool to_syslog = false;
std::string syslog_ident; // openlog() keeps the pointer: it must live as long as the process

std::string vformat(const char* format, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, ap);
    return text;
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

void report_to_syslog(const std::string& ident)
{
    syslog_ident = ident;
    ::openlog(syslog_ident.c_str(), LOG_PID, LOG_DAEMON);
    to_syslog = true;
}

void report(int priority, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    if (to_syslog) {
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        ::syslog(priority, "%s", text.c_str());
    } else {
        (void)common::write_all(STDERR_FILENO, text.data(), text.size());
    }
}

std::string message(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return text;
}

} // namespace portcall
