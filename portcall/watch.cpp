// Waiting for a device node: inotify on the directories around its path.
#include "watch.hpp"

#include "unfortified.hpp"

#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {
namespace {

// Sleeps until something changes in the directories around a path, a noted signal comes or the
// limit passes. Directories are watched rather than the node, which may not exist yet. A wake
// tells only that something happened, so the caller has to check the path itself. Without an
// inotify descriptor, waiting becomes a timed sleep that signals can still end.
constexpr std::uint32_t watched_events =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string parent_of(const std::string& path)
{
    // "/dev/ttyUSB0" gives "/dev", "/x" gives "/" and "x" gives ".".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Nonblocking, because wait() reads until nothing is left and would otherwise hang on the last
// read.
node_watch::node_watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void node_watch::watch_dir(const std::string& dir)
{
    // Adding a directory that is watched already changes nothing.
    if (fd_)
        (void)::inotify_add_watch(fd_.get(), dir.c_str(), watched_events);
}

void node_watch::watch_around(const std::string& path)
{
    std::string dir = parent_of(path);
    // "/" and "." are their own parents here, so without these two tests the climb might never
    // end.
    while (!is_dir(dir) && dir != "/" && dir != ".")
        dir = parent_of(dir);
    watch_dir(dir);
    char target[PATH_MAX];
    // readlink fails on a path that is missing or no link, and it adds no terminator, so the
    // string is built from the count.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string to(target, static_cast<std::size_t>(n));
        // A relative target counts from the link's directory: "../../ttyUSB0" in /dev/serial/by-id
        // leads to /dev.
        if (!to.starts_with('/'))
            to = parent_of(path) + "/" + to;
        if (const std::string d = parent_of(to); is_dir(d))
            watch_dir(d);
    }
}

node_watch::woke node_watch::wait(std::chrono::milliseconds limit, held_signals& held)
{
    // Held before the flags are read: a signal that comes after the checks stays pending until
    // ppoll lets it in, and ends the wait at once.
    held.hold();
    if (stop_signal())
        return woke::stopped;
    if (reopen_requested)
        return woke::again;
    // ppoll refuses a negative time, so a limit already past becomes a plain poll.
    const long long ms = std::max<long long>(limit.count(), 0);
    const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    // ppoll skips an entry whose descriptor is -1, which leaves the time limit and the signals.
    pollfd p{fd_ ? fd_.get() : -1, POLLIN, 0};
    const int n = ppoll_unfortified(&p, 1, &ts, held.during_wait());
    if (n < 0)
        return stop_signal() ? woke::stopped : woke::again;
    if (n == 0)
        return woke::timeout;
    // The events themselves do not matter: whatever changed, the caller looks again.
    char events[4096];
    // Events left unread would make the next wait return at once.
    while (::read(fd_.get(), events, sizeof events) > 0) {
    }
    return woke::change;
}

} // namespace portcall
