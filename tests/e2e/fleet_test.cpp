// A small fleet on one machine: eight network namespaces as hosts with two boards each, a
// ninth for the broker, joined by a bridge. Two hosts are cut off for ten seconds (nftables),
// the broker is restarted once and one meterd is restarted: every record of every board
// arrives, in order per board. Every address is inside the test's own namespaces.
#include "broker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using Fleet = in_sandbox;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t hosts = 8, boards_per_host = 2;
constexpr const char* broker_address = "10.99.0.1";

// A network namespace held by a process of its own, for as long as the object lives.
class netns {
  public:
    netns()
    {
        test_support::run_options o;
        o.argv = {"/usr/bin/unshare", "--net", "--", "/bin/sleep", "600"};
        o.timeout = 10min;
        o.until_eof = false;
        holder_ = test_support::start(o);
        // unshare has made the namespace once its link differs from ours.
        wait_until(
            [&] {
                char a[64] = "", b[64] = "";
                const std::string mine = "/proc/" + std::to_string(holder_.pid()) + "/ns/net";
                const ssize_t n = readlink(mine.c_str(), a, sizeof a - 1);
                const ssize_t m = readlink("/proc/self/ns/net", b, sizeof b - 1);
                return n > 0 && m > 0 &&
                       std::string(a, static_cast<std::size_t>(n)) !=
                           std::string(b, static_cast<std::size_t>(m));
            },
            5s);
    }
    ~netns()
    {
        holder_.kill(SIGKILL);
        holder_.wait();
    }
    std::string path() const { return "/proc/" + std::to_string(holder_.pid()) + "/ns/net"; }
    pid_t pid() const { return holder_.pid(); }
    // Arguments that run `argv` in this namespace.
    std::vector<std::string> in(std::vector<std::string> argv) const
    {
        std::vector<std::string> r = {"/usr/bin/nsenter", "--net=" + path(), "--"};
        r.insert(r.end(), argv.begin(), argv.end());
        return r;
    }
    // Runs a shell script in this namespace; its result.
    result sh(const std::string& script) const { return run_host(in({"/bin/sh", "-ec", script})); }

  private:
    process holder_;
};

// A program started on the host in a namespace, ended (SIGTERM) with the object.
class in_netns {
  public:
    in_netns(const netns& ns, std::vector<std::string> argv, std::string stdout_path = {})
    {
        test_support::run_options o;
        o.argv = ns.in(std::move(argv));
        o.stdout_path = std::move(stdout_path);
        o.timeout = 10min;
        o.until_eof = false;
        proc_ = test_support::start(o);
    }
    ~in_netns() { stop(); }
    void stop()
    {
        if (stopped_)
            return;
        stopped_ = true;
        proc_.kill(SIGTERM);
        proc_.wait();
    }

  private:
    process proc_;
    bool stopped_ = false;
};

} // namespace

TEST_F(Fleet, EveryRecordOfEveryBoardArrivesInOrder)
{
    if (!pid_namespace_or_skip())
        return;
    const auto began = std::chrono::steady_clock::now();
    test_support::temp_dir dir("portcall-fleet");
    const std::string d = dir.path();
    netns hub;
    std::vector<std::unique_ptr<netns>> host;
    std::string wiring = "ip link set lo up\nip link add br0 type bridge\n"
                         "ip addr add " +
                         std::string(broker_address) +
                         "/24 dev br0\n"
                         "ip link set br0 up\n";
    for (std::size_t h = 0; h < hosts; ++h) {
        host.push_back(std::make_unique<netns>());
        wiring += "ip link add vh" + std::to_string(h) + " type veth peer name eth0 netns " +
                  std::to_string(host.back()->pid()) + "\nip link set vh" + std::to_string(h) +
                  " master br0 up\n";
    }
    const result wired = hub.sh(wiring);
    ASSERT_EQ(wired.status, 0) << wired.err;
    for (std::size_t h = 0; h < hosts; ++h) {
        const result r =
            host[h]->sh("ip link set lo up\nip addr add 10.99.0." + std::to_string(10 + h) +
                        "/24 dev eth0\nip link set eth0 up\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The broker and a subscriber with a persistent session, both in the hub's namespace.
    write_file(d + "/mosquitto.conf", "listener 1883\nallow_anonymous true\npersistence true\n"
                                      "persistence_location " +
                                          d + "/\nmax_queued_messages 0\n" +
                                          (getuid() == 0 ? "user root\n" : ""));
    const auto start_broker = [&] {
        auto b = std::make_unique<in_netns>(
            hub, std::vector<std::string>{"/usr/sbin/mosquitto", "-c", d + "/mosquitto.conf"});
        EXPECT_TRUE(wait_until(
            [&] {
                return hub.sh("mosquitto_pub -h 127.0.0.1 -t probe -m x -q 1 2>/dev/null").status ==
                       0;
            },
            10s));
        return b;
    };
    auto broker_proc = start_broker();
    in_netns sub{hub,
                 {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-i", "fleet-reader", "-c", "-q",
                  "1", "-v", "-t", "sensors/#"},
                 d + "/received"};
    std::this_thread::sleep_for(300ms);

    // Sixteen boards, each logged by a meterd in its host's namespace.
    struct one_board {
        std::unique_ptr<board_world> w;
        std::unique_ptr<logger> m;
        std::string topic;
        std::vector<std::string> options;
        std::size_t host;
    };
    std::vector<one_board> boards;
    for (std::size_t h = 0; h < hosts; ++h) {
        for (std::size_t b = 0; b < boards_per_host; ++b) {
            one_board x;
            x.host = h;
            x.w = std::make_unique<board_world>(
                std::vector<std::string>{"--stream", "10", "--id", std::to_string(h * 10 + b)});
            x.topic = "sensors/host" + std::to_string(h) + "/board" + std::to_string(b);
            x.options = {"-fdata", "-mmqtt://" + std::string(broker_address) + "/" + x.topic,
                         "-q" + x.w->sb.root() + "/buffer"};
            x.m = std::make_unique<logger>(
                x.w->sb, x.options, std::vector<std::string>{}, "", "/dev/ttyUSB0",
                std::vector<std::string>{"/usr/bin/nsenter", "--net=" + host[h]->path(), "--"});
            boards.push_back(std::move(x));
        }
    }
    const auto received = [&] { return whole_lines_of(read_file(d + "/received")); };
    ASSERT_TRUE(wait_until([&] { return received().size() >= 16 * 10; }, 20s));

    // Two hosts cut off: every packet in and out dropped.
    const std::string cut = "nft add table inet cut\n"
                            "nft add chain inet cut in '{ type filter hook input priority 0; "
                            "policy drop; }'\n"
                            "nft add chain inet cut out '{ type filter hook output priority 0; "
                            "policy drop; }'\n";
    for (const std::size_t h : {0u, 1u})
        ASSERT_EQ(host[h]->sh(cut).status, 0);
    std::this_thread::sleep_for(3s);
    broker_proc.reset(); // the broker restarted once
    broker_proc = start_broker();
    std::this_thread::sleep_for(2s);
    one_board& again = boards[2 * boards_per_host]; // one meterd restarted
    EXPECT_EQ(again.m->stop().out, "status 143\n");
    again.m = std::make_unique<logger>(
        again.w->sb, again.options, std::vector<std::string>{}, "", "/dev/ttyUSB0",
        std::vector<std::string>{"/usr/bin/nsenter", "--net=" + host[again.host]->path(), "--"});
    std::this_thread::sleep_for(5s);
    for (const std::size_t h : {0u, 1u})
        ASSERT_EQ(host[h]->sh("nft delete table inet cut").status, 0);

    // Every record of each data file on its board's topic: first while the boards go on (each
    // within a second and a half of its board), then once every meterd has been stopped (the
    // end of a run waits for the broker's acknowledgements of what is out).
    std::size_t missing = 0, duplicates = 0, records = 0;
    const auto tally = [&](std::size_t slack) {
        missing = duplicates = records = 0;
        bool close = true;
        const std::vector<std::string> got = received();
        for (const one_board& x : boards) {
            std::vector<std::string> mine;
            const std::string prefix = x.topic + " ";
            for (const std::string& line : got)
                if (line.starts_with(prefix))
                    mine.push_back(line.substr(prefix.size()));
            const std::vector<std::string> data =
                whole_lines_of(read_file(x.w->sb.work_dir() + "/data"));
            const delivery dl = compare(data, mine);
            EXPECT_EQ(dl.foreign, 0u) << x.topic;
            missing += data.size() - dl.matched;
            duplicates += dl.duplicates;
            records += data.size();
            close = close && dl.matched + slack >= data.size();
        }
        return close;
    };
    EXPECT_TRUE(wait_until([&] { return tally(15); }, 30s)) << missing << " records behind";
    for (one_board& x : boards)
        EXPECT_EQ(x.m->stop().out, "status 143\n") << x.topic << x.m->err();
    wait_until([&] { return tally(0); }, 10s);
    EXPECT_EQ(missing, 0u);
    std::printf("fleet: %zu records of %zu boards, %zu missing, %zu duplicates, %lld s\n", records,
                hosts * boards_per_host, missing, duplicates,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}
