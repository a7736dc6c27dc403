// End-to-end harness: runs the built programs in a private mount namespace where temporary
// directories stand in for /var/lock and /etc/hwalias.d (and, when asked, /sys and /dev), so
// that no test touches the host's own. Output, errors and exit status are captured.
#pragma once

#include "files.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

using test_support::process;
using test_support::result;

// What to run in the sandbox: HOME (the sandbox's) and PATH come first in the environment, then
// `env`; the working directory is the sandbox's work directory unless `cwd` says otherwise.
struct run_options : test_support::run_options {
    bool isolate = true; // false: run on the host as it is (for helpers like simboard)
};

// One test's private world: a temporary tree with the lock directory, the alias directory, a
// home directory and a work directory, removed when the sandbox goes away.
class sandbox {
  public:
    sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string lock_dir() const { return root_ + "/lock"; }   // seen as /var/lock
    std::string alias_dir() const { return root_ + "/alias"; } // seen as /etc/hwalias.d
    std::string home_dir() const { return root_ + "/home"; }   // HOME
    std::string work_dir() const { return root_ + "/work"; }   // the working directory

    // Binds a directory over /sys for the runs that follow.
    void use_sys(const std::string& dir) { sys_root_ = dir; }
    // The runs that follow see dev_dir() as /dev, holding null, full, pts, ptmx (a link into
    // pts) and the link /dev/NAME -> target, made now. Links may be made, changed and removed
    // while a run lasts: it sees them at once, as it would see an adapter's node come and go.
    void link_dev(const std::string& name, const std::string& target);
    void unlink_dev(const std::string& name);
    std::string dev_dir() const { return root_ + "/dev"; }

    result run(const run_options& o) const;
    process start(const run_options& o) const;

  private:
    // The options that run `o` inside this sandbox.
    test_support::run_options prepare(const run_options& o) const;

    test_support::temp_dir dir_;
    std::string root_;
    std::string sys_root_;
    bool own_dev_ = false;
};

using test_support::read_file;
using test_support::write_file;

// Arguments run through the shell inside the sandbox: "$@" is the program and its arguments.
std::vector<std::string> in_shell(const std::string& script, std::vector<std::string> args);
// Arguments that run `argv` as process 1 of a new PID namespace (as under an init system), with
// a /proc of that namespace: the sanitizers and anything else reading /proc/self must see the
// process itself, not the one with its number in the namespace outside.
std::vector<std::string> in_pid_namespace(std::vector<std::string> argv);
// True where a sandbox can hold such a PID namespace. Elsewhere the test is skipped with the
// reason (it fails under CI, which must run every test) and the caller returns at once:
// `if (!pid_namespace_or_skip()) return;`
bool pid_namespace_or_skip();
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

// Makes this test process the one that orphaned descendants are handed to, so that the end of a
// detached run can be waited for; for the life of the object. `held` says whether the system
// agreed (qemu-user refuses PR_SET_CHILD_SUBREAPER): a test that needs it checks with
// SKIP_UNLESS_FACILITY(handed_to_us.held, subreaper_facility).
struct subreaper {
    const bool held;
    subreaper();
    subreaper(const subreaper&) = delete;
    subreaper& operator=(const subreaper&) = delete;
    ~subreaper();
};
inline constexpr const char* subreaper_facility = "a child subreaper (PR_SET_CHILD_SUBREAPER)";

// Waits for `pid`, a descendant handed to this process; its wait status, or -1 after `limit`.
int reap(pid_t pid, std::chrono::milliseconds limit);

// The process id in the lock record of /dev/ttyUSB0 (a detached run's background process), or
// -1 while there is none.
pid_t lock_holder(const sandbox& sb);

// A run that detaches, in a PID namespace of its own whose process 1 (the host's python3, so
// never an emulated program) starts it and then reaps every process handed to it, noting how
// each ended. The background process can so be waited for without a child subreaper, which
// qemu-user lacks. The lock record then holds the namespace's process ids; pid() gives the
// background process's id as seen here.
class detached_run {
  public:
    detached_run(const sandbox& sb, run_options o);
    ~detached_run();
    detached_run(const detached_run&) = delete;
    detached_run& operator=(const detached_run&) = delete;

    // The started process's wait status (0 when it ended with status 0), or -1 after `limit`.
    int caller_status(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The background process (the one in the lock record), as seen here; -1 if there is none.
    pid_t pid();
    // Its id inside the namespace: the one in the lock record and in its syslog messages.
    pid_t pid_inside()
    {
        pid();
        return inner_;
    }
    // Its wait status, or -1 when it has not ended within `limit`.
    int wait(std::chrono::milliseconds limit);

  private:
    int status_of(pid_t inner, std::chrono::milliseconds limit);

    const sandbox& sb_;
    std::string notes_;
    process proc_;
    pid_t caller_ = -1, inner_ = -1, outer_ = -1;
};

// A copy of portcall, under the name `name`, that another user can run: the build tree may lie
// in a directory that only root may enter (a clone in /root, as in a fresh container), and an
// emulator opens the program as the user who runs it.
std::string runnable_by_others(const sandbox& sb, const std::string& name = "portcall");

// `text` with every byte that would not show in a log (control bytes, bytes above 0x7E) written
// as \xHH, for the messages of a failing test: a line that prints like a good one may hold
// a carriage return.
std::string printable(const std::string& text);

// The lines of a text, without their newlines; a last line without one is kept as it is.
std::vector<std::string> lines_of(const std::string& text);

// Arguments that run `args` as the unprivileged user nobody, with no group besides its own.
std::vector<std::string> as_nobody(std::vector<std::string> args);

} // namespace e2e
