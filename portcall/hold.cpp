// Taking the device again after its line went away, and letting go of it.
#include "hold.hpp"

#include "line.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {
namespace {

bool hung_up_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace

device_state state_of_open_error(int error)
{
    switch (error) {
    case ENOENT:  // no node (yet)
    case ENOTDIR: // a directory on the way is missing
    case ENXIO:   // a node without a device behind it
    case ENODEV:
    case EIO: // the device is going away
        return device_state::missing;
    default: // EACCES, EPERM (udev has not given the node its group yet), EBUSY, ...
        return device_state::unopenable;
    }
}

attempt take_device(held_device& d, const std::string& path, speed_t speed, const std::string& dir)
{
    struct stat st;
    if (::stat(path.c_str(), &st) < 0)
        return {state_of_open_error(errno), errno};
    dial_tty = path;
    if (!try_lock(dir))
        return {device_state::locked, 0};
    d.path = path;
    d.fd = open_line(path);
    if (d.fd < 0) {
        const int error = errno;
        let_go(d);
        return {state_of_open_error(error), error};
    }
    if (!hold_line(d.fd)) {
        let_go(d);
        return {device_state::locked, 0};
    }
    // The node of an adapter that is going away may still open for a moment (its other end is
    // gone already): that is no line to log.
    if (hung_up_now(d.fd)) {
        let_go(d);
        return {device_state::missing, EIO};
    }
    if (tcgetattr(d.fd, &d.old) < 0) {
        const int error = errno;
        let_go(d);
        return {error == EIO ? device_state::missing : device_state::not_a_line, error};
    }
    d.set = true;
    d.hung_up = false;
    d.run = line_settings(d.old, speed);
    if (!apply_line_settings(d.fd, d.run)) {
        const int error = errno;
        d.set = false; // nothing to put back: the settings found are still in force
        let_go(d);
        return {error == EIO ? device_state::missing : device_state::not_a_line, error};
    }
    return {device_state::ready, 0};
}

bool let_go(held_device& d)
{
    bool restored = false;
    if (d.fd >= 0) {
        if (d.set && !d.hung_up)
            restored = restore_line_settings(d.fd, d.old);
        release_line(d.fd);
        ::close(d.fd);
    }
    d.fd = -1;
    d.set = false;
    lockfile_remove();
    return restored;
}

} // namespace portcall
