// Runs a program as a child of the test: arguments, standard input, environment and working
// directory as the test chooses; output, errors and exit status collected, with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

struct run_options {
    std::vector<std::string> argv; // argv[0] is also the program run, unless program is set
    std::string program;           // the file executed, when argv[0] is to differ from it
    std::string input;             // standard input (the null device when empty)
    int stdin_fd = -1;             // an open file as standard input instead, its offset shared
    std::vector<std::string> env;  // the whole environment ("NAME=value"); the test's when empty
    std::string stdout_path;       // open this path as standard output instead of capturing it
    std::string cwd;               // working directory (default: the test's)
    std::chrono::milliseconds timeout{10000}; // then the process is killed and the test fails
    bool until_eof = true; // keep collecting until every holder of the output closed it
    // Runs in the child just before the exec (after the signals are reset), for example to enter
    // a namespace or set a limit; it reports what failed with child_fail(errpipe, what).
    std::function<void(int errpipe)> in_child;
};

struct result {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it
    bool timed_out = false;
    std::string out, err;
};

// A started process whose output is collected when it is waited for.
class process {
  public:
    process() = default;
    process(process&& other) noexcept;
    process& operator=(process&& other) noexcept;
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    ~process(); // kills and reaps a process that was never waited for

    pid_t pid() const { return pid_; }
    // Collects output until the process ends (and, with until_eof, its output is closed).
    result wait();
    // Sends a signal to the process.
    void kill(int sig) const;
    // Reads standard output up to the first newline (without it); empty on timeout or end.
    std::string read_line(std::chrono::milliseconds timeout);

  private:
    friend process start(const run_options& o);
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_seen_; // bytes read by read_line beyond the line it returned
    std::chrono::steady_clock::time_point deadline_;
    bool until_eof_ = true;
};

// Starts the program; throws std::runtime_error when it cannot be started (the message says
// what failed, also when that happened in the child before the exec).
process start(const run_options& o);
// Starts the program and waits for it; a failure to start is a result with status -1 and the
// reason as its error output.
result run(const run_options& o);

// In the child before the exec: sends "what: strerror(errno)" to the parent and ends the child.
[[noreturn]] void child_fail(int errpipe, const char* what);

// The id of a process that has ended and been reaped: a lock naming it is stale.
pid_t dead_pid();

} // namespace test_support
