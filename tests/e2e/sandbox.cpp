// The sandbox: a forked child makes its own mount namespace, puts the test's directories over
// the system paths, and executes the program with the pipes and environment the test chose.
#include "sandbox.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

using clock = std::chrono::steady_clock;

// What the child needs, prepared before the fork so that the child only makes system calls.
struct child_plan {
    bool isolate = true;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string root, lock, alias, upper, work, sys, olddev, cwd;
    std::vector<std::pair<std::string, std::string>> dev_links;
    std::string program, stdout_path;
    std::vector<std::string> argv, env;
};

// Tells the parent what failed (through the error pipe) and ends the child.
[[noreturn]] void child_fail(int errpipe, const char* what)
{
    const int e = errno;
    char msg[512];
    const int n = std::snprintf(msg, sizeof msg, "%s: %s", what, std::strerror(e));
    (void)common::write_all(errpipe, msg, static_cast<std::size_t>(n > 0 ? n : 0));
    _exit(127);
}

void write_proc(int errpipe, const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !common::write_all(fd, text.data(), text.size()))
        child_fail(errpipe, path);
    ::close(fd);
}

void bind(int errpipe, const std::string& from, const char* to)
{
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) < 0)
        child_fail(errpipe, to);
}

// The mounts of the private namespace.
void enter_namespace(const child_plan& p, int errpipe)
{
    if (p.uid == 0) {
        if (unshare(CLONE_NEWNS) < 0)
            child_fail(errpipe, "unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
            child_fail(errpipe, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        write_proc(errpipe, "/proc/self/setgroups", "deny");
        write_proc(errpipe, "/proc/self/uid_map", "0 " + std::to_string(p.uid) + " 1");
        write_proc(errpipe, "/proc/self/gid_map", "0 " + std::to_string(p.gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        child_fail(errpipe, "making / private");
    bind(errpipe, p.lock, "/var/lock");
    // /etc/hwalias.d must not appear on the host: it is made in an overlay of /etc whose
    // changes stay in the sandbox's tree.
    const std::string opts = "lowerdir=/etc,upperdir=" + p.upper + ",workdir=" + p.work;
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) < 0)
        child_fail(errpipe, "overlay over /etc");
    if (mkdir("/etc/hwalias.d", 0755) < 0 && errno != EEXIST)
        child_fail(errpipe, "/etc/hwalias.d");
    bind(errpipe, p.alias, "/etc/hwalias.d");
    if (!p.sys.empty())
        bind(errpipe, p.sys, "/sys");
    if (!p.dev_links.empty()) {
        // Keep the host's /dev reachable, then cover it with a small one of our own.
        if (mount("/dev", p.olddev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            child_fail(errpipe, "keeping /dev");
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") < 0)
            child_fail(errpipe, "tmpfs over /dev");
        for (const char* node : {"null", "full"}) {
            const std::string to = std::string("/dev/") + node;
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                child_fail(errpipe, to.c_str());
            ::close(fd);
            bind(errpipe, p.olddev + "/" + node, to.c_str());
        }
        if (mkdir("/dev/pts", 0755) < 0)
            child_fail(errpipe, "/dev/pts");
        bind(errpipe, p.olddev + "/pts", "/dev/pts");
        // New pseudo-terminals (script(1) makes one) come from the devpts instance's own ptmx:
        // a bound /dev/ptmx would look for its instance beside the original /dev and fail.
        if (symlink("pts/ptmx", "/dev/ptmx") < 0)
            child_fail(errpipe, "/dev/ptmx");
        for (const auto& [name, target] : p.dev_links) {
            const std::string at = "/dev/" + name;
            std::filesystem::create_directories(std::filesystem::path(at).parent_path());
            if (symlink(target.c_str(), at.c_str()) < 0)
                child_fail(errpipe, at.c_str());
        }
    }
}

[[noreturn]] void run_child(const child_plan& p, int in, int out, int err, int errpipe)
{
    // The program starts with every signal at its default action and none blocked, whatever
    // the test runner was started with.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (p.isolate)
        enter_namespace(p, errpipe);
    if (!p.cwd.empty() && chdir(p.cwd.c_str()) < 0)
        child_fail(errpipe, "chdir");
    int out_fd = out;
    if (!p.stdout_path.empty()) {
        out_fd = ::open(p.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out_fd < 0)
            child_fail(errpipe, p.stdout_path.c_str());
    }
    if (dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err, 2) < 0)
        child_fail(errpipe, "dup2");
    std::vector<char*> argv, envp;
    for (const auto& a : p.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : p.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Only 0, 1, 2 and the error pipe (closed by the exec) reach the program.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != errpipe)
            ::close(fd);
    execve(p.program.c_str(), argv.data(), envp.data());
    child_fail(errpipe, p.program.c_str());
}

// Appends what one read of fd gives. False at end of file or on an error.
bool drain_once(int fd, std::string& into)
{
    char buf[65536];
    const ssize_t r = common::read_retry(fd, buf, sizeof buf);
    if (r <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(r));
    return true;
}

int remaining_ms(clock::time_point deadline)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

} // namespace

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

std::vector<std::string> in_shell(const std::string& script, std::vector<std::string> args)
{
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

std::string lock_of(const sandbox& sb, const std::string& name)
{
    return sb.lock_dir() + "/LCK.." + name;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto end = clock::now() + limit;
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
    if (std::getenv("CI"))
        FAIL() << "no sandbox (CI must not skip): " << why;
    GTEST_SKIP() << "no sandbox: " << why;
}

sandbox::sandbox()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/portcall-e2e.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    root_ = tmpl;
    for (const char* d : {"lock", "alias", "home", "work", "etc-upper", "etc-work", "olddev"})
        std::filesystem::create_directory(root_ + "/" + d);
    // The lock directory is world-writable, as /var/lock is.
    std::filesystem::permissions(lock_dir(), std::filesystem::perms::all);
}

sandbox::~sandbox()
{
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

process sandbox::start(const run_options& o) const
{
    child_plan p;
    p.isolate = o.isolate;
    p.uid = getuid();
    p.gid = getgid();
    p.root = root_;
    p.lock = lock_dir();
    p.alias = alias_dir();
    p.upper = root_ + "/etc-upper";
    p.work = root_ + "/etc-work";
    p.sys = sys_root_;
    p.olddev = root_ + "/olddev";
    p.dev_links.assign(dev_links_.begin(), dev_links_.end());
    p.cwd = o.cwd.empty() ? work_dir() : o.cwd;
    p.argv = o.argv;
    p.program = o.program.empty() ? o.argv.at(0) : o.program;
    p.stdout_path = o.stdout_path;
    p.env = {"HOME=" + home_dir(), "PATH=/usr/local/bin:/usr/bin:/bin"};
    p.env.insert(p.env.end(), o.env.begin(), o.env.end());

    int in[2], out[2], err[2], errpipe[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 ||
        pipe2(errpipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        int stdin_fd = in[0];
        if (o.input.empty())
            stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        run_child(p, stdin_fd, out[1], err[1], errpipe[1]);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(errpipe[1]);
    // Small inputs fit the pipe: the program reads them whenever it likes.
    (void)common::write_all(in[1], o.input.data(), o.input.size());
    ::close(in[1]);

    process proc;
    proc.pid_ = pid;
    proc.out_ = out[0];
    proc.err_ = err[0];
    proc.deadline_ = clock::now() + o.timeout;
    proc.until_eof_ = o.until_eof;

    // The exec closes the error pipe; anything in it is a failure of the sandbox itself.
    std::string failure;
    while (drain_once(errpipe[0], failure)) {
    }
    ::close(errpipe[0]);
    if (!failure.empty()) {
        int status = 0;
        waitpid(pid, &status, 0);
        proc.pid_ = -1;
        throw std::runtime_error("sandbox: " + failure);
    }
    return proc;
}

result sandbox::run(const run_options& o) const
{
    try {
        return start(o).wait();
    } catch (const std::exception& e) {
        result r;
        r.status = -1;
        r.err = e.what();
        return r;
    }
}

process::process(process&& other) noexcept
{
    *this = std::move(other);
}

process& process::operator=(process&& other) noexcept
{
    if (this != &other) {
        std::swap(pid_, other.pid_);
        std::swap(out_, other.out_);
        std::swap(err_, other.err_);
        std::swap(out_seen_, other.out_seen_);
        std::swap(deadline_, other.deadline_);
        std::swap(until_eof_, other.until_eof_);
    }
    return *this;
}

process::~process()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    if (err_ >= 0)
        ::close(err_);
}

void process::kill(int sig) const
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

std::string process::read_line(std::chrono::milliseconds timeout)
{
    const auto until = clock::now() + timeout;
    for (;;) {
        const auto nl = out_seen_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_seen_.substr(0, nl);
            out_seen_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(until)) <= 0 || !drain_once(out_, out_seen_))
            return "";
    }
}

result process::wait()
{
    result r;
    r.out = std::move(out_seen_);
    bool exited = false, out_open = true, err_open = true;
    int status = 0;
    while (true) {
        if (!exited && waitpid(pid_, &status, WNOHANG) == pid_)
            exited = true;
        if (exited && (!until_eof_ || (!out_open && !err_open)))
            break;
        if (remaining_ms(deadline_) == 0) {
            ::kill(pid_, SIGKILL);
            r.timed_out = true;
            if (!exited)
                waitpid(pid_, &status, 0);
            exited = true;
            ADD_FAILURE() << "process " << pid_ << " timed out and was killed";
            break;
        }
        pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
        // Short polls: the end of the process is seen by waitpid, not by the pipes.
        if (poll(p, 2, std::min(remaining_ms(deadline_), 20)) > 0) {
            if (p[0].revents)
                out_open = drain_once(out_, r.out);
            if (p[1].revents)
                err_open = drain_once(err_, r.err);
        }
    }
    // What is already in the pipes belongs to the result too.
    for (auto [fd, into] : {std::pair{out_, &r.out}, std::pair{err_, &r.err}}) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        while (drain_once(fd, *into)) {
        }
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.status = -1;
        r.signal = WTERMSIG(status);
    }
    return r;
}

board::board(const sandbox& sb, std::vector<std::string> args) : log_(sb.root() + "/board.log")
{
    run_options o;
    o.argv = {SIMBOARD_BIN, "--log", log_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.isolate = false;
    o.timeout = std::chrono::minutes(5);
    proc_ = sb.start(o);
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
    stopped_ = true;
    proc_.kill(SIGTERM);
    return proc_.wait().err;
}

} // namespace e2e
