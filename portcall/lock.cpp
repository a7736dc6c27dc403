// Device lock files: naming, reading other writers' records, stale override, create, release.
#include "lock.hpp"

#include "exit_status.hpp"
#include "fd.hpp"
#include "io.hpp"
#include "signals.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portcall {

namespace {

// One read of at most this many bytes judges an existing lock file; longer files are judged by
// their beginning.
constexpr std::size_t record_read_max = 127;
// The user-name field of a record holds at most this many characters.
constexpr std::size_t username_max = 20;

// The lock file this run created: its inode and the record last written into it. The release
// and the record update touch that file only, never one that another run has put at the same
// path (which may even get the same inode number once ours is gone, hence the record too).
bool owned = false;
dev_t owned_dev = 0;
ino_t owned_ino = 0;
std::string owned_record;

// Every open of a lock file: a FIFO, a device or a symbolic link that someone put at the
// lock path must not make the open wait, give this run a controlling terminal or lead it
// elsewhere.
constexpr int lock_open_flags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// Opens an existing lock file and gets its status into `st`; -1 when it cannot be opened or is
// no regular file (errno EWOULDBLOCK for the latter).
common::unique_fd open_lock_file(const std::string& path, int mode, struct stat& st)
{
    common::unique_fd fd{::open(path.c_str(), mode | lock_open_flags)};
    if (fd && (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EWOULDBLOCK;
    }
    return fd;
}

// The bytes of one read of at most record_read_max at offset 0; negative count on a read error.
ssize_t read_record(int fd, std::string& bytes)
{
    char buf[record_read_max];
    const ssize_t n = common::pread_retry(fd, buf, sizeof buf, 0);
    bytes.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

// A lock names a process that no longer exists. A live process of another user (EPERM) and an
// id that is no process id at all (0, negative, missing) keep the device locked.
bool is_stale(int pid)
{
    return pid > 0 && ::kill(pid, 0) < 0 && errno == ESRCH;
}

// Whether `fd` (with status `st`) is open on the lock file this run created, with the record
// it wrote.
bool is_owned(int fd, const struct stat& st)
{
    std::string bytes;
    return owned && st.st_dev == owned_dev && st.st_ino == owned_ino &&
           read_record(fd, bytes) >= 0 && bytes == owned_record;
}

bool same_file(int fd, const std::string& path)
{
    struct stat open_st, path_st;
    return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// The create that ends an attempt. A file that another run put at the path in the meantime
// means the device is in use; a lock directory that refuses the create (no write permission)
// lets the run go on without a lock file of its own.
bool create_or_go_on()
{
    if (lockfile_create())
        return true;
    return errno != EEXIST;
}

// Replaces the stale lock file open as `fd` after the pause. Every run that found the same
// stale file takes the flock on it in turn; the first one checks that the path still holds
// that very file naming the same dead process, removes it and creates its own before it lets
// go of the flock, so every later one sees another file at the path and counts as locked.
bool override_stale(int fd, int stale_pid)
{
    // Another run holding it is replacing the file right now: the device is in use.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0)
        return false;
    std::string bytes;
    if (read_record(fd, bytes) <= 0 || lock_record_pid(bytes) != stale_pid ||
        !same_file(fd, lockfile))
        return false;
    // A file that this user may not remove (another user's, in a sticky lock directory such as
    // /run/lock) stays stale for every further attempt: said once, and the run ends at once.
    if (::unlink(lockfile.c_str()) < 0 && errno != ENOENT) {
        std::fprintf(stderr, "Lock file %s is stale but can't be removed: %s\n", lockfile.c_str(),
                     std::strerror(errno));
        std::exit(common::exit_usage_or_failure);
    }
    return create_or_go_on(); // the caller's close of fd then releases the flock
}

// One attempt on the path in `lockfile`: true when the run may go on with the device.
bool attempt_lock()
{
    struct stat st;
    common::unique_fd fd = open_lock_file(lockfile, O_RDONLY, st);
    // A FIFO, a device or a link at the lock path is no lock record: in use, never stale.
    if (!fd && (errno == EWOULDBLOCK || errno == ELOOP))
        return false;
    if (!fd)
        return create_or_go_on();
    std::string bytes;
    const ssize_t n = read_record(fd.get(), bytes);
    if (n < 0) {
        fd.reset();
        return create_or_go_on();
    }
    if (n == 0)
        return false; // an empty file is never judged stale
    const int pid = lock_record_pid(bytes);
    if (!is_stale(pid))
        return false;
    static constexpr char notice[] = "Lockfile is stale. Overriding it..\n";
    common::write_all(STDERR_FILENO, notice, sizeof notice - 1);
    if (!pause_unless_stopped(std::chrono::seconds(1)))
        return false;
    return override_stale(fd.get(), pid);
}

} // namespace

std::string mbasename(std::string_view path)
{
    constexpr std::string_view dev = "/dev/";
    std::string name;
    if (path.substr(0, dev.size()) == dev) {
        name = path.substr(dev.size(), lock_name_max);
        for (char& c : name)
            if (c == '/')
                c = '_';
    } else {
        const auto slash = path.rfind('/');
        name = path.substr(slash == std::string_view::npos ? 0 : slash + 1, lock_name_max);
    }
    return name;
}

std::string lock_path(std::string_view dir, std::string_view device)
{
    std::string path{dir};
    path += "/LCK..";
    path += mbasename(device);
    if (path.size() > lock_name_max)
        path.resize(lock_name_max);
    return path;
}

std::string lock_record(int pid)
{
    char buf[81];
    std::snprintf(buf, sizeof buf, "%05d portcall %.*s\n", pid, static_cast<int>(username_max),
                  username.c_str());
    return buf;
}

int lock_record_pid(std::string_view bytes)
{
    if (bytes.size() == sizeof(std::int32_t)) {
        std::int32_t id;
        std::memcpy(&id, bytes.data(), sizeof id);
        return id;
    }
    // Read like "%d": white space, an optional sign, digits; the rest is ignored. Numbers
    // beyond the range of an id are held at its ends rather than wrapped into some other id.
    std::size_t i = 0;
    while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i])))
        ++i;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    if (i == bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[i])))
        return -1;
    long long value = 0;
    for (; i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])); ++i)
        if (value <= INT_MAX)
            value = value * 10 + (bytes[i] - '0');
    if (negative)
        return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int have_lock_dir(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) < 0) {
        std::fprintf(stderr, "Lock directory %s does not exist\n", dir.c_str());
        std::exit(common::exit_usage_or_failure);
    }
    lockfile = lock_path(dir, dial_tty);
    return 1;
}

int get_lock(const std::string& dir)
{
    have_lock_dir(dir);
    if (attempt_lock())
        return 1;
    if (retry == 1 && !stop_signal())
        std::fprintf(stderr, "Device %s is locked.\n", dial_tty.c_str());
    return 0;
}

int try_lock(const std::string& dir)
{
    have_lock_dir(dir);
    return attempt_lock() ? 1 : 0;
}

int lockfile_create()
{
    owned = false;
    const mode_t old_mask = ::umask(022);
    common::unique_fd fd{
        ::open(lockfile.c_str(), O_RDWR | O_CREAT | O_EXCL | lock_open_flags, 0666)};
    const int open_errno = errno;
    ::umask(old_mask);
    if (!fd) {
        errno = open_errno;
        return 0;
    }
    const std::string record = lock_record(::getpid());
    common::write_all(fd.get(), record.data(), record.size());
    // What the file holds now, also when the write failed (the file is this run's all the same).
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && read_record(fd.get(), owned_record) >= 0) {
        owned = true;
        owned_dev = st.st_dev;
        owned_ino = st.st_ino;
    }
    return 1;
}

int lockfile_update()
{
    if (!owned || lockfile.empty())
        return 0;
    struct stat st;
    common::unique_fd fd = open_lock_file(lockfile, O_RDWR, st);
    if (!fd || !is_owned(fd.get(), st))
        return 0;
    // Overwrite, then cut: a reader meanwhile sees the new id, never an empty file.
    const std::string record = lock_record(::getpid());
    if (!common::pwrite_all(fd.get(), record.data(), record.size(), 0))
        return 0;
    owned_record = record;
    return ::ftruncate(fd.get(), static_cast<off_t>(record.size())) == 0;
}

bool lock_held()
{
    if (!owned || lockfile.empty())
        return false;
    struct stat st;
    common::unique_fd fd = open_lock_file(lockfile, O_RDONLY, st);
    return fd && is_owned(fd.get(), st);
}

void lockfile_remove()
{
    if (lock_held())
        ::unlink(lockfile.c_str());
    owned = false;
}

bool take_lock()
{
    while (!get_lock()) {
        if (stop_signal() || --retry == 0)
            return false;
        if (!pause_unless_stopped(std::chrono::seconds(1)))
            return false;
    }
    return true;
}

} // namespace portcall
