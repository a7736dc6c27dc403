// End-to-end harness: runs the built programs in a private mount namespace where temporary
// directories stand in for /var/lock and /etc/hwalias.d (and, when asked, /sys and /dev), so
// that no test touches the host's own. Output, errors and exit status are captured.
#pragma once

#include "files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// Paths of the built programs, given by the build.
#ifndef PORTCALL_BIN
#error "PORTCALL_BIN must name the built portcall"
#endif

namespace e2e {

// An empty text when sandboxes can be made here, otherwise the reason they cannot.
const std::string& sandbox_unavailable();

// The fixture of every end-to-end suite (`using QueryLine = e2e::in_sandbox;`): its tests run
// only where a sandbox can be made. Elsewhere they are skipped with the reason, or fail when the
// environment variable CI is set, since CI must run every end-to-end test.
class in_sandbox : public ::testing::Test {
  protected:
    void SetUp() override;
};

struct run_options {
    std::vector<std::string> argv; // argv[0] is also the program run, unless program is set
    std::string program;           // the file executed, when argv[0] is to differ from it
    std::string input;             // standard input (the null device when empty)
    std::vector<std::string> env;  // "NAME=value" beside HOME (the sandbox's) and PATH
    std::string stdout_path;       // open this path as standard output instead of capturing it
    std::string cwd;               // working directory (default: the sandbox's work directory)
    std::chrono::milliseconds timeout{10000}; // then the process is killed and the test fails
    bool until_eof = true; // keep collecting until every holder of the output closed it
    bool isolate = true;   // false: run on the host as it is (for helpers like simboard)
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
    friend class sandbox;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_seen_; // bytes read by read_line beyond the line it returned
    std::chrono::steady_clock::time_point deadline_;
    bool until_eof_ = true;
};

// One test's private world: a temporary tree with the lock directory, the alias directory, a
// home directory and a work directory, removed when the sandbox goes away.
class sandbox {
  public:
    sandbox();
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string lock_dir() const { return root_ + "/lock"; }   // seen as /var/lock
    std::string alias_dir() const { return root_ + "/alias"; } // seen as /etc/hwalias.d
    std::string home_dir() const { return root_ + "/home"; }   // HOME
    std::string work_dir() const { return root_ + "/work"; }   // the working directory

    // Binds a directory over /sys for the runs that follow.
    void use_sys(const std::string& dir) { sys_root_ = dir; }
    // Puts a tmpfs over /dev holding null, full, pts, ptmx (a link into pts) and the link
    // /dev/NAME -> target.
    void link_dev(const std::string& name, const std::string& target) { dev_links_[name] = target; }

    result run(const run_options& o) const;
    process start(const run_options& o) const;

  private:
    std::string root_;
    std::string sys_root_;
    std::map<std::string, std::string> dev_links_;
};

using test_support::read_file;
using test_support::write_file;

// Arguments run through the shell inside the sandbox: "$@" is the program and its arguments.
std::vector<std::string> in_shell(const std::string& script, std::vector<std::string> args);
run_options with_argv(std::vector<std::string> argv);
// The lock file of the device /dev/NAME, in the sandbox's lock directory.
std::string lock_of(const sandbox& sb, const std::string& name = "ttyUSB0");
// Waits until pred() holds; false when it still does not after `limit`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);
// The terminal settings of the device at `path` as they are now, and whether two are the same.
termios settings_of(const std::string& path);
bool same_settings(const termios& a, const termios& b);

// The simulated board, started on the host with a link and an input log in the sandbox.
class board {
  public:
    board(const sandbox& sb, std::vector<std::string> args = {});
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    const std::string& path() const { return path_; } // the device end, /dev/pts/N
    // Every byte the board has received so far.
    std::string input() const { return read_file(log_); }
    // Ends the board (SIGTERM) and returns its closing line of counts.
    std::string stop();

  private:
    process proc_;
    std::string path_, log_;
    bool stopped_ = false;
};

// A sandbox whose /dev/ttyUSB0 is a simulated board started with `args`.
struct board_world {
    sandbox sb;
    board b;
    explicit board_world(std::vector<std::string> args) : b{sb, std::move(args)}
    {
        sb.link_dev("ttyUSB0", b.path());
    }
};

} // namespace e2e
