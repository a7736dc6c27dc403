// What the publishing suites share: a mosquitto of the test's own, a subscriber with a
// persistent session, meterd in the foreground of a PID namespace of its own, a board the test
// writes itself, and the comparison of what arrived with the data file.
#pragma once

#include "sandbox.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

using namespace std::chrono_literals;

inline const char topic[] = "sensors/host1/board1";

// The lines of a text that a newline ends: a line still being written is left out.
inline std::vector<std::string> whole_lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        throw std::runtime_error("no free port");
    close(s);
    return ntohs(a.sin_port);
}

inline bool accepts_connections(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Runs a helper program on the host and waits for it.
inline result run_host(std::vector<std::string> argv)
{
    test_support::run_options o;
    o.argv = std::move(argv);
    o.timeout = 60s;
    return test_support::run(o);
}

// A mosquitto of the test's own: a listener on a free port of 127.0.0.1, its configuration and
// its persistence (sessions and queued messages survive a stop) in `dir`.
class broker {
  public:
    broker(std::string dir, std::string extra_config = "allow_anonymous true\n")
        : dir_(std::move(dir)), port_(free_port())
    {
        std::filesystem::create_directories(dir_);
        write_file(dir_ + "/mosquitto.conf",
                   "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_config +
                       "persistence true\npersistence_location " + dir_ +
                       "/\nmax_queued_messages 0\n" +
                       // As root it would otherwise become the user mosquitto.
                       (getuid() == 0 ? "user root\n" : ""));
        start();
    }
    ~broker() { stop(); }

    int port() const { return port_; }

    void start()
    {
        test_support::run_options o;
        o.argv = {"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"};
        o.timeout = 10min;
        o.until_eof = false;
        proc_ = test_support::start(o);
        running_ = true;
        if (!wait_until([&] { return accepts_connections(port_); }, 10s))
            throw std::runtime_error("mosquitto did not start: " + proc_.wait().err);
    }

    void stop()
    {
        if (!running_)
            return;
        running_ = false;
        proc_.kill(SIGTERM);
        proc_.wait();
    }

  private:
    std::string dir_;
    int port_;
    process proc_;
    bool running_ = false;
};

// mosquitto_sub with a persistent session (client id, clean session off, QoS 1): it gets what
// was published while it was away from the broker. Messages of `topics` (every topic below
// sensors/ unless given), one a line, go to `path`.
class subscriber {
  public:
    subscriber(const broker& b, std::string path, std::vector<std::string> extra = {},
               const std::string& id = "test-reader", const std::string& topics = "sensors/#")
        : path_(std::move(path))
    {
        test_support::run_options o;
        o.argv = {"/usr/bin/mosquitto_sub",
                  "-h",
                  "127.0.0.1",
                  "-p",
                  std::to_string(b.port()),
                  "-i",
                  id,
                  "-c",
                  "-q",
                  "1",
                  "-t",
                  topics};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.stdout_path = path_;
        o.timeout = 10min;
        o.until_eof = false;
        proc_ = test_support::start(o);
        // Subscribed once the broker lists the session: give it a moment.
        std::this_thread::sleep_for(300ms);
    }
    ~subscriber()
    {
        proc_.kill(SIGTERM);
        proc_.wait();
    }
    std::vector<std::string> messages() const { return whole_lines_of(read_file(path_)); }

  private:
    std::string path_;
    process proc_;
};

// How the messages received stand against the record lines of a data file: the data file's
// lines must appear among them in order (QoS 1 allows a line again, as a duplicate, after a
// reconnect). The board's records may repeat, so this is a subsequence check.
struct delivery {
    std::size_t matched = 0;    // data file lines found in order
    std::size_t duplicates = 0; // messages beyond those, each a copy of a data file line
    std::size_t foreign = 0;    // messages that are no line of the data file
};

inline delivery compare(const std::vector<std::string>& data, const std::vector<std::string>& got)
{
    const std::unordered_set<std::string> known(data.begin(), data.end());
    delivery d;
    for (const auto& m : got) {
        if (d.matched < data.size() && m == data[d.matched])
            ++d.matched;
        else if (known.count(m))
            ++d.duplicates;
        else
            ++d.foreign;
    }
    return d;
}

// Waits until the data file holds at least `n` lines and has stopped growing (the board has
// sent its last record), and returns them.
inline std::vector<std::string> settled_data(const std::string& path, std::size_t n)
{
    std::size_t last = 0;
    for (int i = 0; i < 120; ++i) {
        const std::size_t now = whole_lines_of(read_file(path)).size();
        if (now >= n && now == last)
            break;
        last = now;
        std::this_thread::sleep_for(500ms);
    }
    return whole_lines_of(read_file(path));
}

// A command line as typed at a shell (its words, quotes and $VARIABLES as the shell takes them)
// that ends by starting meterd.
struct typed_command {
    std::string text;
};

// meterd in the foreground, as under an init system: process 1 of a PID namespace of its own
// is a shell that runs `before` (mounts of the namespace's own), then meterd with `options` on
// `device`, then says how it ended ("status N"; 143 for SIGTERM). Its standard error goes to a
// file that can be read while it runs. Needs no child subreaper, so it runs under qemu-user.
class logger {
  public:
    // The same for a command line that starts meterd on `device` as its last step (through
    // setpriv, say): the shell of process 1 runs it, so meterd's parent is process 1 still.
    logger(const sandbox& sb, const typed_command& command, const std::string& device,
           std::vector<std::string> env = {})
        : err_path_(sb.root() + "/meterd-err." + std::to_string(++count()))
    {
        run_options o = with_argv(in_pid_namespace(
            {"/bin/sh", "-c", command.text + " 2>>'" + err_path_ + "'; echo \"status $?\""}));
        o.env = std::move(env);
        o.timeout = 10min;
        proc_ = sb.start(o);
        if (!wait_until([&] { return (pid_ = find_meterd(proc_.pid(), device)) > 0; }, 20s))
            throw std::runtime_error("meterd did not start: " + err());
    }

    logger(const sandbox& sb, std::vector<std::string> options, std::vector<std::string> env = {},
           std::string before = "", std::string device = "/dev/ttyUSB0",
           std::vector<std::string> wrap = {})
        : err_path_(sb.root() + "/meterd-err." + std::to_string(++count()))
    {
        std::vector<std::string> sh = {
            "/bin/sh", "-c", before + "\"$0\" \"$@\" 2>>'" + err_path_ + "'; echo \"status $?\"",
            METERD_BIN};
        sh.insert(sh.end(), options.begin(), options.end());
        sh.push_back(device);
        // `wrap` (nsenter into a network namespace, say) comes first: the PID namespace's own
        // /proc no longer shows the processes outside it.
        std::vector<std::string> argv = std::move(wrap);
        const std::vector<std::string> inner = in_pid_namespace(sh);
        argv.insert(argv.end(), inner.begin(), inner.end());
        run_options o = with_argv(argv);
        o.env = std::move(env);
        o.timeout = 10min;
        proc_ = sb.start(o);
        if (!wait_until([&] { return (pid_ = find_meterd(proc_.pid(), device)) > 0; }, 20s))
            throw std::runtime_error("meterd did not start: " + err());
    }
    ~logger()
    {
        if (!done_)
            kill_now();
    }
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return read_file(err_path_); }

    // Ends meterd by `sig` and waits for the namespace to end; the shell's line is `out`, what
    // meterd said on standard error `err`.
    result stop(int sig = SIGTERM)
    {
        done_ = true;
        ::kill(pid_, sig);
        result r = proc_.wait();
        r.err = err();
        return r;
    }
    // SIGKILL, as a power cut ends a run.
    void kill_now() { stop(SIGKILL); }

  private:
    static int& count()
    {
        static int n = 0;
        return n;
    }
    // The meterd below `pid`: the process whose command line names meterd and ends with the
    // device (not a program of `before`).
    static pid_t find_meterd(pid_t pid, const std::string& device)
    {
        const std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmd.find("meterd") != std::string::npos && cmd.ends_with(device + '\0') &&
            cmd.find("/bin/sh") == std::string::npos && cmd.find("unshare") == std::string::npos &&
            cmd.find("nsenter") == std::string::npos)
            return pid;
        const std::string kids = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                           std::to_string(pid) + "/children");
        std::size_t at = 0;
        while (at < kids.size()) {
            const std::size_t end = kids.find(' ', at);
            const std::string one = kids.substr(at, end - at);
            if (!one.empty())
                if (const pid_t found = find_meterd(std::stoi(one), device); found > 0)
                    return found;
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return -1;
    }

    std::string err_path_;
    process proc_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// A board the test writes itself, on a pseudo-terminal linked as /dev/ttyUSB0 in `sb`.
class pty_board {
  public:
    explicit pty_board(sandbox& sb)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const std::string path = ptsname(master_);
        // Held open here, so that the line never reads as hung up between runs.
        slave_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        sb.link_dev("ttyUSB0", path);
    }
    ~pty_board()
    {
        close(slave_);
        close(master_);
    }
    pty_board(const pty_board&) = delete;
    pty_board& operator=(const pty_board&) = delete;

    // One record: its text, then the terminator.
    void send(const std::string& text)
    {
        const std::string bytes = text + '\x1a';
        [[maybe_unused]] const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    }

  private:
    int master_ = -1, slave_ = -1;
};

} // namespace e2e
