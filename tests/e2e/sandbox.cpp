// The sandbox: the child that the process runner forks makes its own mount namespace and puts
// the test's directories over the system paths before it executes the program.
#include "sandbox.hpp"

#include "io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

using clock = std::chrono::steady_clock;
using test_support::child_fail;

// Where the child's namespace takes its directories from, prepared before the fork.
struct child_plan {
    // The ids as seen outside: they are read before the fork because getuid() no longer gives them
    // once the child has entered a user namespace without a map.
    uid_t uid = 0;
    gid_t gid = 0;
    std::string root, lock, alias, upper, work, sys, olddev, dev, cwd;
    bool own_dev = false;
};

// Writes the whole text to an existing file, without O_CREAT. The id maps take a single write, so
// each map has to be passed as one complete text.
void write_proc(int errpipe, const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !common::write_all(fd, text.data(), text.size()))
        child_fail(errpipe, path);
    ::close(fd);
}

// The bind is not recursive: mounts below `from` stay behind, which is why enter_namespace() binds
// /dev/pts separately.
void bind(int errpipe, const std::string& from, const char* to)
{
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) < 0)
        child_fail(errpipe, to);
}

// The mounts of the private namespace.
void enter_namespace(const child_plan& p, int errpipe)
{
    // Root may make a mount namespace directly. Any other user needs a user namespace made in the
    // same call, which owns the new mount namespace and so gives the child the right to mount in
    // it.
    if (p.uid == 0) {
        if (unshare(CLONE_NEWNS) < 0)
            child_fail(errpipe, "unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
            child_fail(errpipe, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        // This has to come before gid_map: the kernel refuses an unprivileged write to gid_map
        // until setgroups is denied.
        write_proc(errpipe, "/proc/self/setgroups", "deny");
        // Maps one id: for uid 1000 the text is "0 1000 1", so the child is root inside while its
        // files belong to user 1000 outside.
        write_proc(errpipe, "/proc/self/uid_map", "0 " + std::to_string(p.uid) + " 1");
        write_proc(errpipe, "/proc/self/gid_map", "0 " + std::to_string(p.gid) + " 1");
    }
    // This comes before the first bind. A new mount namespace may inherit shared propagation, and
    // a bind made while / is shared could then show up on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        child_fail(errpipe, "making / private");
    bind(errpipe, p.lock, "/var/lock");
    // /etc/hwalias.d must not appear on the host: it is made in an overlay of /etc whose
    // changes stay in the sandbox's tree.
    const std::string opts = "lowerdir=/etc,upperdir=" + p.upper + ",workdir=" + p.work;
    // The host's /etc is the read layer and changes land in etc-upper. An overlay needs its work
    // directory on the same filesystem as the upper one; here both lie in the sandbox's tree.
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) < 0)
        child_fail(errpipe, "overlay over /etc");
    // EEXIST is normal: the host may have the directory, or an earlier run of this sandbox left it
    // in etc-upper, which outlives the run's namespace.
    if (mkdir("/etc/hwalias.d", 0755) < 0 && errno != EEXIST)
        child_fail(errpipe, "/etc/hwalias.d");
    bind(errpipe, p.alias, "/etc/hwalias.d");
    if (!p.sys.empty())
        bind(errpipe, p.sys, "/sys");
    // The order matters: once dev covers /dev, the host's nodes can be reached only through
    // olddev. That bind is recursive so that the separately mounted /dev/pts comes along.
    if (p.own_dev) {
        // Keep the host's /dev reachable, then cover it with the sandbox's own.
        if (mount("/dev", p.olddev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            child_fail(errpipe, "keeping /dev");
        bind(errpipe, p.dev, "/dev");
        // A file can only be bound over an existing file, so an empty one is made first as the
        // mount point. Binding the host's node avoids mknod, which a user namespace does not allow
        // for devices.
        for (const char* node : {"null", "full"}) {
            const std::string to = std::string("/dev/") + node;
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                child_fail(errpipe, to.c_str());
            ::close(fd);
            bind(errpipe, p.olddev + "/" + node, to.c_str());
        }
        if (mkdir("/dev/pts", 0755) < 0 && errno != EEXIST)
            child_fail(errpipe, "/dev/pts");
        bind(errpipe, p.olddev + "/pts", "/dev/pts");
        // New pseudo-terminals (script(1) makes one) come from the devpts instance's own ptmx:
        // a bound /dev/ptmx would look for its instance beside the original /dev and fail.
        if (symlink("pts/ptmx", "/dev/ptmx") < 0 && errno != EEXIST)
            child_fail(errpipe, "/dev/ptmx");
    }
}

} // namespace

// The probe runs once per test process and its answer is kept. It runs without a replaced /sys or
// /dev, so it covers only the namespace, the lock and alias binds and the /etc overlay.
const std::string& sandbox_unavailable()
{
    static const std::string reason = [] {
        sandbox sb;
        run_options o;
        o.argv = {"/bin/true"};
        o.timeout = std::chrono::milliseconds(5000);
        const result r = sb.run(o);
        if (r.status == 0)
            return std::string();
        return r.err.empty() ? "the probe ended with status " + std::to_string(r.status) : r.err;
    }();
    return reason;
}

// --pid affects only children of unshare, so --fork is needed for `argv` to become process 1.
std::vector<std::string> in_pid_namespace(std::vector<std::string> argv)
{
    // --mount-proc: a mount namespace of its own whose /proc belongs to the new PID namespace.
    std::vector<std::string> r = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    r.insert(r.end(), argv.begin(), argv.end());
    return r;
}

namespace {

// An empty text when a sandbox can hold a new PID namespace with its own /proc, otherwise the
// reason it cannot (mounting a procfs is refused, for instance, in a user namespace where parts
// of the outer /proc are covered).
const std::string& pid_namespace_unavailable()
{
    // Probed once, like the sandbox itself, but through the same in_pid_namespace() the tests use,
    // so that a refusal by unshare or a wrong /proc is found here.
    static const std::string reason = [] {
        sandbox sb;
        run_options o;
        // The shell is process 1: its own /proc/self/stat must say so.
        o.argv = in_pid_namespace(
            in_shell("read -r pid rest </proc/self/stat && [ \"$pid\" = 1 ] ||"
                     " { echo \"/proc shows another PID namespace\" >&2; exit 1; }",
                     {}));
        o.timeout = std::chrono::milliseconds(5000);
        const result r = sb.run(o);
        if (r.status == 0)
            return std::string();
        if (r.err.empty())
            return "the probe ended with status " + std::to_string(r.status);
        return r.err.substr(0, r.err.find('\n')); // unshare's one-line message
    }();
    return reason;
}

// GTEST_SKIP() contains a return without a value, so it cannot stand in a function returning bool.
// It marks the test as skipped but does not end the caller, which must itself return.
void skip_test(const std::string& why)
{
    GTEST_SKIP() << why;
}

} // namespace

bool pid_namespace_or_skip()
{
    const std::string& why = pid_namespace_unavailable();
    if (why.empty())
        return true;
    // ADD_FAILURE() records the failure without returning, so both branches reach the `return
    // false` below.
    if (std::getenv("CI"))
        ADD_FAILURE() << "no PID namespace with its own /proc (CI must not skip): " << why;
    else
        skip_test("no PID namespace with its own /proc: " + why);
    return false;
}

std::vector<std::string> in_shell(const std::string& script, std::vector<std::string> args)
{
    // The last "sh" becomes $0. Without it the first of `args` would be taken as $0 and be missing
    // from "$@".
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

run_options with_argv(std::vector<std::string> argv)
{
    run_options o;
    o.argv = std::move(argv);
    return o;
}

// For ttyUSB0 this is ROOT/lock/LCK..ttyUSB0, which a run in the sandbox sees as
// /var/lock/LCK..ttyUSB0.
std::string lock_of(const sandbox& sb, const std::string& name)
{
    return sb.lock_dir() + "/LCK.." + name;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto end = clock::now() + limit;
    // pred() is tried before the clock is read, so even a zero limit gives one try. Tries are
    // about 10 ms apart, and a slow pred() can overrun the limit since it is not interrupted.
    while (!pred()) {
        if (clock::now() > end)
            return false;
        ::usleep(10000);
    }
    return true;
}

termios settings_of(const std::string& path)
{
    termios t{};
    // O_NOCTTY keeps the device from becoming the test's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(tcgetattr(fd, &t), 0) << path;
    ::close(fd);
    return t;
}

bool same_settings(const termios& a, const termios& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void in_sandbox::SetUp()
{
    const std::string& why = sandbox_unavailable();
    if (why.empty())
        return;
    // FAIL() and GTEST_SKIP() both return from SetUp(), and googletest then does not run the
    // test's body.
    if (std::getenv("CI"))
        FAIL() << "no sandbox (CI must not skip): " << why;
    GTEST_SKIP() << "no sandbox: " << why;
}

sandbox::sandbox() : dir_("portcall-e2e"), root_(dir_.path())
{
    // These are the sources and mount points of enter_namespace(), so they must exist before any
    // run. The mode of lock is set explicitly because the umask would trim the one it is created
    // with.
    for (const char* d :
         {"lock", "alias", "home", "work", "etc-upper", "etc-work", "olddev", "dev"})
        std::filesystem::create_directory(root_ + "/" + d);
    // The lock directory is world-writable, as /var/lock is.
    std::filesystem::permissions(lock_dir(), std::filesystem::perms::all);
}

void sandbox::link_dev(const std::string& name, const std::string& target)
{
    // Stays set for the sandbox's life: even after unlink_dev() later runs see dev_dir() as /dev.
    own_dev_ = true;
    const std::filesystem::path at = dev_dir() + "/" + name;
    // A name may contain directories, such as serial/by-id/NAME; they are made as needed.
    std::filesystem::create_directories(at.parent_path());
    // Made beside the link and renamed over it, so that a run never sees the name missing.
    const std::string fresh = at.string() + ".new";
    // Clears a leftover from an interrupted call, since create_symlink() fails on an existing
    // name. Removing a missing file is no error.
    std::filesystem::remove(fresh);
    // The target is stored as text and resolved by whoever opens the link, so /dev/pts/5 is looked
    // up in the sandbox's /dev.
    std::filesystem::create_symlink(target, fresh);
    std::filesystem::rename(fresh, at);
}

void sandbox::unlink_dev(const std::string& name)
{
    std::filesystem::remove(dev_dir() + "/" + name);
}

test_support::run_options sandbox::prepare(const run_options& o) const
{
    child_plan p;
    p.uid = getuid();
    p.gid = getgid();
    p.root = root_;
    p.lock = lock_dir();
    p.alias = alias_dir();
    p.upper = root_ + "/etc-upper";
    p.work = root_ + "/etc-work";
    p.sys = sys_root_;
    p.olddev = root_ + "/olddev";
    p.dev = dev_dir();
    p.own_dev = own_dev_;

    // The copy keeps only the base part of the options; `isolate` is not in it and is read from
    // `o` below.
    test_support::run_options r = o;
    if (r.cwd.empty())
        r.cwd = work_dir();
    // Replaces the copied environment so that HOME and PATH come first, then adds the caller's
    // entries again.
    r.env = {"HOME=" + home_dir(), "PATH=/usr/local/bin:/usr/bin:/bin"};
    r.env.insert(r.env.end(), o.env.begin(), o.env.end());
    // The plan is captured by value because the function is called after prepare() has returned.
    // Without it the run stays in the host's mounts.
    if (o.isolate)
        r.in_child = [p](int errpipe) { enter_namespace(p, errpipe); };
    return r;
}

process sandbox::start(const run_options& o) const
{
    return test_support::start(prepare(o));
}

result sandbox::run(const run_options& o) const
{
    return test_support::run(prepare(o));
}

board::board(const sandbox& sb, std::vector<std::string> args) : log_(sb.root() + "/board.log")
{
    run_options o;
    o.argv = {SIMBOARD_BIN, "--log", log_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The board runs on the host; its /dev/pts path also works inside a sandbox, where the host's
    // pts directory is bound.
    o.isolate = false;
    o.timeout = std::chrono::minutes(5);
    proc_ = sb.start(o);
    // The board's first output line is taken as the path of its device; no line within five
    // seconds counts as a failed start.
    path_ = proc_.read_line(std::chrono::seconds(5));
    if (path_.empty())
        throw std::runtime_error("simboard did not start");
}

board::~board()
{
    if (!stopped_)
        stop();
}

std::string board::stop()
{
    // Set first so that the destructor does not signal and wait a second time.
    stopped_ = true;
    proc_.kill(SIGTERM);
    return proc_.wait().err;
}

subreaper::subreaper() : held(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}

subreaper::~subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

int reap(pid_t pid, std::chrono::milliseconds limit)
{
    int status = -1;
    // waitpid() gives 0 while the process runs and -1 when it is not a child of this process
    // (yet), so both mean another try until the limit.
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return ended ? status : -1;
}

pid_t lock_holder(const sandbox& sb)
{
    const std::string record = read_file(lock_of(sb));
    // std::stoi skips leading blanks and stops after the digits, so a padded record such as "
    // 1234\n" gives 1234.
    return record.empty() ? -1 : std::stoi(record);
}

namespace {

// Process 1 of the namespace: starts argv[2...] through a process of its own (a run started
// by process 1 would stay in the foreground), notes "caller PID STATUS" when it ends, then
// reaps until no process is left, noting "PID STATUS" for each, in the file argv[1].
constexpr const char* reaper = "import os, sys\n"
                               "notes = open(sys.argv[1], 'a', buffering=1)\n"
                               "if os.fork() == 0:\n"
                               "    caller = os.fork()\n"
                               "    if caller == 0:\n"
                               "        os.execv(sys.argv[2], sys.argv[2:])\n"
                               "    status = os.waitpid(caller, 0)[1]\n"
                               "    notes.write(f'caller {caller} {status}\\n')\n"
                               "    os._exit(0)\n"
                               "while True:\n"
                               "    try:\n"
                               "        pid, status = os.wait()\n"
                               "    except ChildProcessError:\n"
                               "        break\n"
                               "    notes.write(f'{pid} {status}\\n')\n";

// The process below `pid` (or `pid` itself) whose innermost process id is `inner`.
pid_t outer_of(pid_t pid, pid_t inner)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("NSpid:");
    if (at != std::string::npos) {
        // NSpid lists the ids from the outer namespace to the innermost: in "NSpid:\t4321\t7" the
        // last field, 7, is compared with `inner`, and 4321 is the `pid` returned.
        const std::string line = status.substr(at, status.find('\n', at) - at);
        const std::size_t last = line.find_last_of(" \t");
        if (last != std::string::npos && std::stoi(line.substr(last + 1)) == inner)
            return pid;
    }
    const std::string kids =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::size_t from = 0;
    // The kernel writes a space after each child's id, the last included, so "12 34 " yields both.
    // The search goes depth first and stops at the first match.
    for (std::size_t end; (end = kids.find(' ', from)) != std::string::npos; from = end + 1)
        if (const pid_t found = outer_of(std::stoi(kids.substr(from, end - from)), inner);
            found > 0)
            return found;
    return -1;
}

} // namespace

// The process id and the object's address in the name keep detached runs that exist at the same
// time from sharing a notes file.
detached_run::detached_run(const sandbox& sb, run_options o)
    : sb_(sb), notes_(sb.root() + "/reaped." + std::to_string(::getpid()) + "." +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this)))
{
    // With -c, Python's sys.argv[0] is "-c", so notes_ is sys.argv[1] and the program starts at
    // sys.argv[2], as the reaper script expects.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", reaper, notes_};
    argv.insert(argv.end(), o.argv.begin(), o.argv.end());
    o.argv = in_pid_namespace(argv);
    o.until_eof = false;
    o.timeout = std::chrono::minutes(5);
    proc_ = sb.start(o);
}

detached_run::~detached_run()
{
    // The reaper ends only when no process is left below it, so the background process is killed
    // first; otherwise the wait below could last as long as that process does.
    if (const pid_t p = pid(); p > 0)
        ::kill(p, SIGKILL);
    proc_.wait();
}

int detached_run::status_of(pid_t inner, std::chrono::milliseconds limit)
{
    int status = -1;
    wait_until(
        [&] {
            const std::string notes = read_file(notes_);
            // The space keeps id 12 from matching "123 0", and comparing only at line starts keeps
            // it from matching "caller 12 0".
            const std::string want = std::to_string(inner) + " ";
            for (std::size_t at = 0; at < notes.size();) {
                const std::size_t end = notes.find('\n', at);
                // A line without its newline may still be in the writing, so it is left for the
                // next try.
                if (end == std::string::npos)
                    break;
                if (notes.compare(at, want.size(), want) == 0) {
                    // For "12 256\n" and id 12, `at` is 0, `end` is 6 and `want` is 3 long, so
                    // "256" is read: the raw wait status of an exit with 1.
                    status = std::stoi(notes.substr(at + want.size(), end - at - want.size()));
                    return true;
                }
                at = end + 1;
            }
            return false;
        },
        limit);
    return status;
}

int detached_run::caller_status(std::chrono::milliseconds limit)
{
    int status = -1;
    wait_until(
        [&] {
            const std::string notes = read_file(notes_);
            const std::size_t at = notes.find("caller ");
            if (at == std::string::npos || notes.find('\n', at) == std::string::npos)
                return false;
            // Skips the 7 characters of "caller ": "caller 3 0" leaves "3 0", so caller_ becomes 3
            // and the status 0.
            const std::string line = notes.substr(at + 7, notes.find('\n', at) - at - 7);
            caller_ = std::stoi(line);
            status = std::stoi(line.substr(line.find(' ') + 1));
            return true;
        },
        limit);
    return status;
}

pid_t detached_run::pid()
{
    if (outer_ > 0)
        return outer_;
    // First the lock record gives the id inside the namespace, then the process tree gives the one
    // outside. Each step waits up to five seconds, and the ids are kept for later calls.
    if (!wait_until([&] { return (inner_ = lock_holder(sb_)) > 0; }, std::chrono::seconds(5)))
        return -1;
    // An orphan in a PID namespace is handed to its process 1, so the background process still
    // lies below proc_ after its parent has ended.
    wait_until([&] { return (outer_ = outer_of(proc_.pid(), inner_)) > 0; },
               std::chrono::seconds(5));
    return outer_;
}

int detached_run::wait(std::chrono::milliseconds limit)
{
    // The notes hold inner ids, so inner_ is enough; once it is known the lock record is no longer
    // needed.
    if (inner_ < 0 && pid() < 0)
        return -1;
    return status_of(inner_, limit);
}

std::string runnable_by_others(const sandbox& sb, const std::string& name)
{
    namespace fs = std::filesystem;
    const std::string dir = sb.root() + "/bin";
    fs::create_directories(dir);
    // Others may pass through the sandbox's root to bin but not list it.
    EXPECT_EQ(chmod(sb.root().c_str(), 0711), 0);
    EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string copy = dir + "/" + name;
    fs::copy_file(PORTCALL_BIN, copy, fs::copy_options::overwrite_existing);
    // copy_file() takes over the mode of the built program, which may not let others run it.
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    return copy;
}

std::string printable(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and print as more than two
        // hex digits. A carriage return becomes \x0d; a backslash stays as it is.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        }
    }
    return shown;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a" and an empty text gives no lines.
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

std::vector<std::string> as_nobody(std::vector<std::string> args)
{
    // setpriv needs the right to change ids, and 65534 must exist in the user namespace. A sandbox
    // made by an ordinary user maps only id 0, so there the change fails.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace e2e
