// meterd -m against a real broker (Debian's mosquitto, started here on 127.0.0.1 with its own
// configuration) and a subscriber with a persistent session (mosquitto_sub): every record line
// of the data file arrives, in order, across broker outages and restarts of meterd; passwords
// and TLS.
#include "facility.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;
using Publish = in_sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char topic[] = "sensors/host1/board1";

// The lines of a text that a newline ends: a line still being written is left out.
std::vector<std::string> whole_lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port()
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

bool accepts_connections(int port)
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

// A mosquitto of the test's own: a listener on a free port of 127.0.0.1, its configuration and
// its persistence (sessions and queued messages survive a stop) in `dir`.
class broker {
  public:
    broker(std::string dir, std::string extra_config = "allow_anonymous true\n")
        : dir_(std::move(dir)), port_(free_port())
    {
        write_file(dir_ + "/mosquitto.conf",
                   "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_config +
                       "persistence true\npersistence_location " + dir_ + "/\n" +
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
        o.timeout = 5min;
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
// was published while it was away from the broker. Messages, one a line, go to `path`.
class subscriber {
  public:
    subscriber(const broker& b, std::string path, std::vector<std::string> extra = {})
        : path_(std::move(path))
    {
        test_support::run_options o;
        o.argv = {"/usr/bin/mosquitto_sub",
                  "-h",
                  "127.0.0.1",
                  "-p",
                  std::to_string(b.port()),
                  "-i",
                  "test-reader",
                  "-c",
                  "-q",
                  "1",
                  "-t",
                  "sensors/#"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.stdout_path = path_;
        o.timeout = 5min;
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

// Starts meterd on the sandbox's board, detached; returns its background process.
pid_t start_meterd(const sandbox& sb, std::vector<std::string> options,
                   std::vector<std::string> env = {})
{
    run_options o = with_argv({METERD_BIN});
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.argv.push_back("/dev/ttyUSB0");
    o.env = std::move(env);
    const result caller = sb.run(o);
    EXPECT_EQ(caller.status, 0) << caller.err;
    pid_t pid = -1;
    wait_until([&] { return (pid = lock_holder(sb)) > 0; }, 5s);
    return pid;
}

// Ends meterd by SIGTERM: the client library's threads take no signal, so the run ends as
// without -m, by that signal, its lock file removed.
void stop_meterd(const sandbox& sb, pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fs::exists(lock_of(sb)));
}

// How the messages received stand against the record lines of the data file: the data file's
// lines must appear among them in order (QoS 1 allows a line again, as a duplicate, after a
// reconnect). The board's records repeat, so this is a subsequence check, not an equality.
struct delivery {
    std::size_t matched = 0;    // data file lines found in order
    std::size_t duplicates = 0; // messages beyond those, each a copy of a data file line
    std::size_t foreign = 0;    // messages that are no line of the data file
};

delivery compare(const std::vector<std::string>& data, const std::vector<std::string>& got)
{
    delivery d;
    for (const auto& m : got) {
        if (d.matched < data.size() && m == data[d.matched])
            ++d.matched;
        else if (std::find(data.begin(), data.end(), m) != data.end())
            ++d.duplicates;
        else
            ++d.foreign;
    }
    return d;
}

// Waits until the data file holds at least `n` lines and has stopped growing (the board has
// sent its last record), and returns them.
std::vector<std::string> settled_data(const std::string& path, std::size_t n)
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

// A syslog socket at the sandbox's /dev/log: what a detached run reports.
class syslog_catcher {
  public:
    explicit syslog_catcher(sandbox& sb) : path_(sb.root() + "/log")
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        sb.link_dev("log", path_);
    }
    ~syslog_catcher() { close(fd_); }
    // Every message that comes within `limit`.
    std::vector<std::string> messages(std::chrono::milliseconds limit)
    {
        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return got;
            char buf[1024];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            got.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// Runs a helper program on the host and waits for it.
result run_host(std::vector<std::string> argv)
{
    test_support::run_options o;
    o.argv = std::move(argv);
    return test_support::run(o);
}

std::string url(const broker& b, const char* scheme = "mqtt")
{
    return "-m" + std::string(scheme) + "://127.0.0.1:" + std::to_string(b.port()) + "/" + topic;
}

} // namespace

// A thousand records and more, as fast as the board sends them: each arrives once, in order,
// exactly as its line in the data file (prefix included, final line feed not sent).
TEST_F(Publish, EveryRecordArrivesAsInTheDataFile)
{
    const subreaper handed_to_us;
    SKIP_UNLESS_FACILITY(handed_to_us.held, subreaper_facility);
    board_world w{{"--stream", "500", "--records", "1500"}};
    broker b{w.sb.root()};
    subscriber s{b, w.sb.root() + "/received"};
    const pid_t bg = start_meterd(w.sb, {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"});
    ASSERT_GT(bg, 0);
    const std::vector<std::string> data = settled_data(w.sb.work_dir() + "/data", 1000);
    ASSERT_GE(data.size(), 1000u);
    EXPECT_TRUE(wait_until([&] { return s.messages().size() >= data.size(); }, 30s));
    EXPECT_EQ(s.messages(), data);
    stop_meterd(w.sb, bg);
}

// The broker goes away for several seconds while the board keeps sending, and comes back:
// nothing is missing and the order holds. The same when meterd itself is restarted while the
// broker is away: the new run sends what the old one left in the buffer.
TEST_F(Publish, BrokerOutageLosesNoRecord)
{
    for (const bool restart_meterd : {false, true}) {
        SCOPED_TRACE(restart_meterd ? "meterd restarted during the outage" : "broker outage");
        const subreaper handed_to_us;
        SKIP_UNLESS_FACILITY(handed_to_us.held, subreaper_facility);
        board_world w{{"--stream", "100", "--records", "1000"}};
        broker b{w.sb.root()};
        subscriber s{b, w.sb.root() + "/received"};
        const std::vector<std::string> options = {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"};
        pid_t bg = start_meterd(w.sb, options);
        ASSERT_GT(bg, 0);
        ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 100; }, 10s));

        b.stop();
        std::this_thread::sleep_for(2s);
        if (restart_meterd) {
            stop_meterd(w.sb, bg);
            bg = start_meterd(w.sb, options);
            ASSERT_GT(bg, 0);
        }
        std::this_thread::sleep_for(2s);
        const std::size_t before = s.messages().size();
        b.start();

        // Until the board has sent its last record and every line of the data file has come:
        // the messages are read before the data file, which holds every line published.
        std::vector<std::string> data;
        delivery d;
        for (int i = 0; i < 120; ++i) {
            std::this_thread::sleep_for(500ms);
            const std::vector<std::string> got = s.messages();
            const std::size_t last = data.size();
            data = whole_lines_of(read_file(w.sb.work_dir() + "/data"));
            d = compare(data, got);
            if (data.size() == last && d.matched == data.size())
                break;
        }
        EXPECT_GT(data.size(), before + 300) << "the board went on during the outage";
        EXPECT_EQ(d.matched, data.size()) << data.size() - d.matched << " records missing";
        EXPECT_EQ(d.foreign, 0u);
        std::printf("%s: %zu records, %zu missing, %zu duplicates\n",
                    restart_meterd ? "meterd restarted" : "broker outage", data.size(),
                    data.size() - d.matched, d.duplicates);
        RecordProperty(restart_meterd ? "duplicates_restart" : "duplicates_outage",
                       std::to_string(d.duplicates));
        stop_meterd(w.sb, bg);
    }
}

// A broker that asks for a password: the user name and password come from a file named by -k,
// or from systemd's credentials directory, and never show in the process's command line. A
// wrong password is reported once, not at every reconnect.
TEST_F(Publish, PasswordFromAFileOrTheCredentialsDirectory)
{
    const subreaper handed_to_us;
    SKIP_UNLESS_FACILITY(handed_to_us.held, subreaper_facility);
    const std::string secret = "s3cret-pass";
    const struct {
        const char* what;
        bool option, right;
    } cases[] = {
        {"-k file", true, true},
        {"credentials directory", false, true},
        {"wrong password", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board_world w{{"--stream", "20"}};
        syslog_catcher log{w.sb};
        const std::string pw = w.sb.root() + "/passwd";
        ASSERT_EQ(run_host({"/usr/bin/mosquitto_passwd", "-c", "-b", pw, "meter", secret}).status,
                  0);
        broker b{w.sb.root(), "allow_anonymous false\npassword_file " + pw + "\n"};
        subscriber s{b, w.sb.root() + "/received", {"-u", "meter", "-P", secret}};
        const std::string login = "meter\n" + (c.right ? secret : "wrong") + "\n";
        write_file(w.sb.root() + "/creds/mqtt-password", login);
        std::vector<std::string> options = {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"};
        std::vector<std::string> env;
        if (c.option)
            options.push_back("-k" + w.sb.root() + "/creds/mqtt-password");
        else
            env.push_back("CREDENTIALS_DIRECTORY=" + w.sb.root() + "/creds");
        const pid_t bg = start_meterd(w.sb, options, env);
        ASSERT_GT(bg, 0);
        const std::string cmdline = read_file("/proc/" + std::to_string(bg) + "/cmdline");
        EXPECT_NE(cmdline.find("meterd"), std::string::npos);
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
        if (c.right) {
            EXPECT_TRUE(wait_until([&] { return s.messages().size() >= 5; }, 10s));
        } else {
            // Reconnects after about 1, 2 and 4 s: one message for all of them.
            const std::vector<std::string> got = log.messages(8s);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(got[0].find("meterd[" + std::to_string(bg) +
                                  "]: Broker mqtt://127.0.0.1:" + std::to_string(b.port()) + "/" +
                                  topic + " refused the connection: not authorized"),
                      std::string::npos)
                << got[0];
            EXPECT_TRUE(s.messages().empty());
        }
        stop_meterd(w.sb, bg);
    }
}

// mqtts:// to a broker whose certificate comes from a CA the test makes: with that CA's file
// (-c) the records arrive; with only the system's CAs the broker is not trusted, which is
// reported once, and nothing is sent to it.
TEST_F(Publish, TlsWithTheCaFileOfTheOption)
{
    const subreaper handed_to_us;
    SKIP_UNLESS_FACILITY(handed_to_us.held, subreaper_facility);
    board_world w{{"--stream", "20"}};
    syslog_catcher log{w.sb};
    const std::string d = w.sb.root();
    const result made =
        run_host({"/bin/sh", "-ec",
                  "cd \"$0\"\n"
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca\n"
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-keyout server.key -out server.csr -subj /CN=127.0.0.1\n"
                  "printf 'subjectAltName=IP:127.0.0.1\\n' > san\n"
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out server.pem -days 2 -extfile san\n",
                  d});
    ASSERT_EQ(made.status, 0) << made.err;
    broker b{d, "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                    "/server.key\nallow_anonymous true\n"};
    subscriber s{b, d + "/received", {"--cafile", d + "/ca.pem"}};

    pid_t bg = start_meterd(w.sb, {"-fdata", url(b, "mqtts"), "-q" + d + "/buf"});
    ASSERT_GT(bg, 0);
    const std::vector<std::string> refused = log.messages(4s);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("Couldn't connect to broker mqtts://127.0.0.1:"), std::string::npos)
        << refused[0];
    stop_meterd(w.sb, bg);
    EXPECT_TRUE(s.messages().empty());

    // The records kept while the broker was not trusted go out first.
    bg = start_meterd(w.sb, {"-fdata", url(b, "mqtts"), "-c" + d + "/ca.pem", "-q" + d + "/buf"});
    ASSERT_GT(bg, 0);
    ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 5; }, 10s));
    const std::vector<std::string> written = whole_lines_of(read_file(w.sb.work_dir() + "/data"));
    ASSERT_TRUE(wait_until([&] { return s.messages().size() >= written.size(); }, 10s));
    const std::vector<std::string> got = s.messages();
    EXPECT_TRUE(std::equal(written.begin(), written.end(), got.begin())) << got.size();
    stop_meterd(w.sb, bg);
}
