// The process runner: a forked child takes the pipes, environment and working directory the test
// chose and executes the program; the parent collects its output until it ends or time runs out.
#include "process.hpp"

#include "io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {
namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void run_child(const run_options& o, int in, int out, int err, int errpipe)
{
    // The program starts with every signal at its default action and none blocked, whatever
    // the test runner was started with.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.in_child)
        o.in_child(errpipe);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) < 0)
        child_fail(errpipe, "chdir");
    int out_fd = out;
    if (!o.stdout_path.empty()) {
        out_fd = ::open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out_fd < 0)
            child_fail(errpipe, o.stdout_path.c_str());
    }
    if (dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err, 2) < 0)
        child_fail(errpipe, "dup2");
    std::vector<char*> argv, envp;
    for (const auto& a : o.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : o.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Only 0, 1, 2 and the error pipe (closed by the exec) reach the program.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != errpipe)
            ::close(fd);
    const std::string& program = o.program.empty() ? o.argv.at(0) : o.program;
    execve(program.c_str(), argv.data(), o.env.empty() ? environ : envp.data());
    child_fail(errpipe, program.c_str());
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

void child_fail(int errpipe, const char* what)
{
    const int e = errno;
    char msg[512];
    const int n = std::snprintf(msg, sizeof msg, "%s: %s", what, std::strerror(e));
    (void)common::write_all(errpipe, msg, static_cast<std::size_t>(n > 0 ? n : 0));
    _exit(127);
}

pid_t dead_pid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

process start(const run_options& o)
{
    if (o.argv.empty() && o.program.empty())
        throw std::runtime_error("nothing to run");
    int in[2], out[2], err[2], errpipe[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 ||
        pipe2(errpipe, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        int stdin_fd = in[0];
        if (o.stdin_fd >= 0)
            stdin_fd = o.stdin_fd;
        else if (o.input.empty())
            stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        run_child(o, stdin_fd, out[1], err[1], errpipe[1]);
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

    // The exec closes the error pipe; anything in it is a failure before the program ran.
    std::string failure;
    while (drain_once(errpipe[0], failure)) {
    }
    ::close(errpipe[0]);
    if (!failure.empty()) {
        int status = 0;
        waitpid(pid, &status, 0);
        proc.pid_ = -1;
        throw std::runtime_error(failure);
    }
    return proc;
}

result run(const run_options& o)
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

} // namespace test_support
