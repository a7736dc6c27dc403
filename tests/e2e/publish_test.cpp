// meterd -m against a real broker (Debian's mosquitto, started here on 127.0.0.1 with its own
// configuration) and a subscriber with a persistent session (mosquitto_sub): every record line
// of the data file arrives, in order, across outages, restarts, power cuts and a buffer that
// fills; nothing on the broker's side holds up or ends local logging. meterd runs in the
// foreground as under an init system, in a PID namespace of its own, so that no child
// subreaper is needed and the suite runs under qemu-user too.
#include "broker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;
using Publish = in_sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string url(const broker& b, const char* scheme = "mqtt", const std::string& t = topic)
{
    return "-m" + std::string(scheme) + "://127.0.0.1:" + std::to_string(b.port()) + "/" + t;
}

// Every line of the data file, each arrived: the messages are read first, so that a line
// written after them is not counted as missing.
delivery settled_delivery(const subscriber& s, const std::string& data_path,
                          std::chrono::seconds limit, std::vector<std::string>* data_out = nullptr)
{
    std::vector<std::string> data;
    delivery d;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::vector<std::string> got = s.messages();
        const std::size_t last = data.size();
        data = whole_lines_of(read_file(data_path));
        d = compare(data, got);
        if (data.size() == last && d.matched == data.size() && !data.empty())
            break;
        std::this_thread::sleep_for(500ms);
    }
    if (data_out)
        *data_out = data;
    return d;
}

// How many lines of `text` hold `what`.
std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

} // namespace

// A thousand records and more, as fast as the board sends them: each arrives once, in order,
// exactly as its line in the data file (prefix included, final line feed not sent).
TEST_F(Publish, EveryRecordArrivesAsInTheDataFile)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "500", "--records", "1500"}};
    broker b{w.sb.root()};
    subscriber s{b, w.sb.root() + "/received"};
    logger m{w.sb, {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"}};
    const std::vector<std::string> data = settled_data(w.sb.work_dir() + "/data", 1000);
    ASSERT_GE(data.size(), 1000u);
    EXPECT_TRUE(wait_until([&] { return s.messages().size() >= data.size(); }, 30s));
    EXPECT_EQ(s.messages(), data);
    const result r = m.stop();
    EXPECT_EQ(r.out, "status 143\n");
    // One buffer per board, named after the device.
    EXPECT_TRUE(fs::is_directory(w.sb.root() + "/buffer/ttyUSB0")) << r.err;
}

// The broker goes away for several seconds while the board keeps sending, and comes back:
// nothing is missing and the order holds. The same when meterd itself is restarted while the
// broker is away: the new run sends what the old one left in the buffer, and says how many.
TEST_F(Publish, BrokerOutageLosesNoRecord)
{
    if (!pid_namespace_or_skip())
        return;
    for (const bool restart_meterd : {false, true}) {
        SCOPED_TRACE(restart_meterd ? "meterd restarted during the outage" : "broker outage");
        board_world w{{"--stream", "100", "--records", "1000"}};
        broker b{w.sb.root()};
        subscriber s{b, w.sb.root() + "/received"};
        const std::vector<std::string> options = {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"};
        auto m = std::make_unique<logger>(w.sb, options);
        ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 100; }, 10s));

        b.stop();
        std::this_thread::sleep_for(2s);
        if (restart_meterd) {
            EXPECT_EQ(m->stop().out, "status 143\n");
            m = std::make_unique<logger>(w.sb, options);
            ASSERT_TRUE(
                wait_until([&] { return m->err().find("earlier run") != std::string::npos; }, 5s))
                << m->err();
        }
        std::this_thread::sleep_for(2s);
        const std::size_t before = s.messages().size();
        b.start();

        std::vector<std::string> data;
        const delivery d = settled_delivery(s, w.sb.work_dir() + "/data", 60s, &data);
        EXPECT_GT(data.size(), before + 300) << "the board went on during the outage";
        EXPECT_EQ(d.matched, data.size()) << data.size() - d.matched << " records missing";
        EXPECT_EQ(d.foreign, 0u);
        std::printf("%s: %zu records, %zu missing, %zu duplicates\n",
                    restart_meterd ? "meterd restarted" : "broker outage", data.size(),
                    data.size() - d.matched, d.duplicates);
        RecordProperty(restart_meterd ? "duplicates_restart" : "duplicates_outage",
                       std::to_string(d.duplicates));
        const result r = m->stop();
        EXPECT_EQ(r.out, "status 143\n");
        EXPECT_EQ(count_of(r.err, "Lost the connection"), restart_meterd ? 0u : 1u) << r.err;
    }
}

// A power cut while the broker is away: meterd killed, then the buffer left as a cut leaves
// it. The next run mends it (saying so at most once) and every whole record arrives, in order:
// duplicates are allowed, losses are not, but for the one record the cut tore.
TEST_F(Publish, PowerCutLosesNoWholeRecord)
{
    if (!pid_namespace_or_skip())
        return;
    // The newest file of the buffer (for a segment file: the one being appended to).
    const auto newest_file = [](const std::string& dir) {
        fs::path newest;
        fs::file_time_type when{};
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name == "position" || name == "id" ||
                fs::file_size(e.path()) == 0)
                continue;
            if (newest.empty() || e.last_write_time() > when) {
                newest = e.path();
                when = e.last_write_time();
            }
        }
        return newest;
    };
    const struct {
        const char* what;
        void (*damage)(const fs::path& newest);
        bool tears_a_record;
    } cases[] = {
        {"newest segment cut inside its last record, then zero bytes",
         [](const fs::path& f) {
             fs::resize_file(f, fs::file_size(f) - 5);
             fs::resize_file(f, fs::file_size(f) + 4096);
         },
         true},
        {"a zero-length segment after the newest",
         [](const fs::path& f) {
             std::string name = f.filename().string();
             name.back() = name.back() == '9' ? 'a' : static_cast<char>(name.back() + 1);
             write_file((f.parent_path() / name).string(), "");
         },
         false},
        {"the position file cut short",
         [](const fs::path& f) {
             const fs::path p = f.parent_path() / "position";
             if (fs::exists(p))
                 fs::resize_file(p, 3);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board_world w{{"--stream", "50"}};
        broker b{w.sb.root()};
        subscriber s{b, w.sb.root() + "/received"};
        const std::vector<std::string> options = {"-fdata", url(b), "-q" + w.sb.root() + "/buf"};
        {
            logger m{w.sb, options};
            ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 20; }, 10s));
            b.stop();
            std::this_thread::sleep_for(1500ms); // past the saving of the position
            m.kill_now();
        }
        // The lock directory is a tmpfs that the power cut empties.
        fs::remove(lock_of(w.sb));
        const std::vector<std::string> before =
            whole_lines_of(read_file(w.sb.work_dir() + "/data"));
        const fs::path newest = newest_file(w.sb.root() + "/buf");
        ASSERT_FALSE(newest.empty());
        c.damage(newest);
        b.start();
        logger m{w.sb, options};
        ASSERT_TRUE(wait_until([&] { return s.messages().size() > before.size(); }, 20s))
            << m.err();
        const result r = m.stop();
        std::vector<std::string> data;
        delivery d = settled_delivery(s, w.sb.work_dir() + "/data", 10s, &data);
        EXPECT_EQ(r.out, "status 143\n") << r.err;
        // Mended and said once, or (a buffer that took no harm) nothing said.
        EXPECT_LE(count_of(r.err, "Buffer "), 1u + (count_of(r.err, "earlier run"))) << r.err;
        std::size_t missing = data.size() - d.matched;
        if (c.tears_a_record && missing > 0) {
            // The torn one must be the last record written before the cut, and only it.
            std::vector<std::string> without = data;
            without.erase(without.begin() + static_cast<long>(before.size()) - 1);
            d = compare(without, s.messages());
            EXPECT_EQ(d.matched, without.size());
            missing = data.size() - d.matched;
        } else {
            EXPECT_EQ(missing, 0u) << r.err;
        }
        EXPECT_EQ(d.foreign, 0u);
        std::printf("%s: %zu records, %zu missing, %zu duplicates\n", c.what, data.size(), missing,
                    d.duplicates);
    }
}

// More records than MQTT has packet ids, kept while the broker is away: logging keeps the
// board's pace, a stop signal ends the run at once, the broker gets every record when it is
// back; and a run started on the buffer of one killed in the middle of that drain logs its
// first record within a second.
TEST_F(Publish, OutageLongerThanThePacketIdSpace)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "8000", "--records", "72000"}};
    broker b{w.sb.root()};
    subscriber s{b, w.sb.root() + "/received"};
    b.stop();
    const std::string buffer = "-q" + w.sb.root() + "/buffer";
    const std::string data_path = w.sb.work_dir() + "/data";
    auto m = std::make_unique<logger>(w.sb, std::vector<std::string>{"-fdata", url(b), buffer});
    // The board's 72,000 records take 9 s; the data file keeps up to the end.
    std::size_t lines = 0;
    for (std::size_t last = 1; lines != last || lines == 0;) {
        last = lines;
        std::this_thread::sleep_for(1s);
        lines = whole_lines_of(read_file(data_path)).size();
    }
    ASSERT_GT(lines, 65535u + 100) << "logging slowed while the buffer filled";
    // A stop signal with 70,000 records waiting ends the run at once.
    const auto stop_began = std::chrono::steady_clock::now();
    EXPECT_EQ(m->stop().out, "status 143\n");
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 3s);

    // The broker back: the drain starts, and meterd is killed in the middle of it.
    b.start();
    m = std::make_unique<logger>(w.sb, std::vector<std::string>{"-fdata", url(b), buffer});
    ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 5000; }, 60s));
    m->kill_now();
    const std::size_t received_at_kill = s.messages().size();

    // A new board on the same buffer: its first record is in the data file within a second.
    board_world w2{{"--stream", "20"}};
    const std::string data2 = w2.sb.work_dir() + "/data";
    const auto started = std::chrono::steady_clock::now();
    m = std::make_unique<logger>(w2.sb, std::vector<std::string>{"-fdata", url(b), buffer});
    ASSERT_TRUE(wait_until([&] { return !whole_lines_of(read_file(data2)).empty(); }, 30s));
    const auto first_line = std::chrono::steady_clock::now() - started;
    std::printf("first record logged %lld ms after the start on %zu buffered records\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(first_line).count()),
                lines - received_at_kill);
    EXPECT_LT(first_line, 3s);

    // Every record of both data files at the broker, in order: first while the new board goes
    // on (within two seconds of it), then once meterd has stopped.
    std::vector<std::string> all;
    delivery d;
    const auto tally = [&] {
        const std::vector<std::string> got = s.messages();
        all = whole_lines_of(read_file(data_path));
        const std::vector<std::string> more = whole_lines_of(read_file(data2));
        all.insert(all.end(), more.begin(), more.end());
        d = compare(all, got);
    };
    EXPECT_TRUE(wait_until(
        [&] {
            tally();
            return d.matched + 40 >= all.size();
        },
        240s));
    EXPECT_EQ(m->stop().out, "status 143\n");
    wait_until(
        [&] {
            tally();
            return d.matched == all.size();
        },
        10s);
    EXPECT_EQ(d.matched, all.size()) << all.size() - d.matched << " records missing";
    EXPECT_EQ(d.foreign, 0u);
    std::printf("%zu records, %zu missing, %zu duplicates\n", all.size(), all.size() - d.matched,
                d.duplicates);
}

// A broker that asks for a password: the user name and password come from a file named by -k,
// or from systemd's credentials directory, and never show in the process's command line. A
// wrong password is reported once, not at every reconnect; a file mended (or made) while the
// run goes on is read again without a restart.
TEST_F(Publish, PasswordFromAFileOrTheCredentialsDirectory)
{
    if (!pid_namespace_or_skip())
        return;
    const std::string secret = "s3cret-pass";
    const struct {
        const char* what;
        bool option;
        const char* first; // what the file holds at the start (null: no file yet)
    } cases[] = {
        {"-k file", true, "right"},
        {"credentials directory", false, "right"},
        {"wrong password, then mended", true, "wrong"},
        {"no file yet, then made", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board_world w{{"--stream", "20"}};
        const std::string pw = w.sb.root() + "/passwd";
        ASSERT_EQ(run_host({"/usr/bin/mosquitto_passwd", "-c", "-b", pw, "meter", secret}).status,
                  0);
        broker b{w.sb.root(), "allow_anonymous false\npassword_file " + pw + "\n"};
        subscriber s{b, w.sb.root() + "/received", {"-u", "meter", "-P", secret}};
        const std::string file = w.sb.root() + "/creds/mqtt-password";
        const std::string right = "meter\n" + secret + "\n";
        fs::create_directories(w.sb.root() + "/creds");
        if (c.first)
            write_file(file, std::string(c.first) == "right" ? right : "meter\nwrong\n");
        std::vector<std::string> options = {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"};
        std::vector<std::string> env;
        if (c.option)
            options.push_back("-k" + file);
        else
            env.push_back("CREDENTIALS_DIRECTORY=" + w.sb.root() + "/creds");
        logger m{w.sb, options, env};
        const std::string cmdline = read_file("/proc/" + std::to_string(m.pid()) + "/cmdline");
        EXPECT_NE(cmdline.find("-m"), std::string::npos);
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
        if (!c.first || std::string(c.first) == "wrong") {
            // Reconnects after about 1, 2 and 4 s: one message for all of them.
            std::this_thread::sleep_for(5s);
            EXPECT_TRUE(s.messages().empty());
            write_file(file + ".new", right);
            fs::rename(file + ".new", file);
        }
        EXPECT_TRUE(wait_until([&] { return s.messages().size() >= 5; }, 40s));
        const std::size_t logged = whole_lines_of(read_file(w.sb.work_dir() + "/data")).size();
        const result r = m.stop();
        EXPECT_EQ(r.out, "status 143\n");
        if (!c.first) {
            EXPECT_EQ(count_of(r.err, "Couldn't read credentials '" + file +
                                          "': No such file or directory; records wait"),
                      1u)
                << r.err;
        } else if (std::string(c.first) == "wrong") {
            EXPECT_EQ(count_of(r.err, "Broker mqtt://127.0.0.1:" + std::to_string(b.port()) + "/" +
                                          topic + " refused the connection: "),
                      1u)
                << r.err;
        }
        // Logging went on throughout: about 20 records a second, the waits included.
        EXPECT_GE(logged, c.first && std::string(c.first) == "right" ? 5u : 80u);
    }
}

// mqtts:// to a broker whose certificate comes from a CA the test makes. With only the
// system's CAs the broker is not trusted: said once, nothing sent. A CA file named by -c that
// cannot be read yet is said once, the data file keeps every record, and once the file is
// there the records kept meanwhile go out first, without a restart.
TEST_F(Publish, TlsWithTheCaFileOfTheOption)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "20"}};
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
    {
        logger m{w.sb, {"-fdata", url(b, "mqtts"), "-q" + d + "/buf"}};
        std::this_thread::sleep_for(4s);
        const result r = m.stop();
        EXPECT_EQ(count_of(r.err, "Couldn't connect to broker mqtts://127.0.0.1:"), 1u) << r.err;
        EXPECT_TRUE(s.messages().empty());
    }
    // The CA file in a place meterd cannot read yet.
    const std::string ca = d + "/etc-meterd/ca.pem";
    logger m{w.sb, {"-fdata", url(b, "mqtts"), "-c" + ca, "-q" + d + "/buf"}};
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(s.messages().empty());
    fs::create_directories(d + "/etc-meterd");
    fs::copy_file(d + "/ca.pem", ca);
    ASSERT_TRUE(wait_until([&] { return s.messages().size() > 60; }, 20s));
    // Stopped once the records kept have gone: the end of the run waits for the broker's
    // acknowledgements of the rest.
    const result r = m.stop();
    const delivery got = settled_delivery(s, w.sb.work_dir() + "/data", 10s);
    EXPECT_EQ(got.matched, whole_lines_of(read_file(w.sb.work_dir() + "/data")).size()) << r.err;
    EXPECT_EQ(r.out, "status 143\n");
    EXPECT_EQ(count_of(r.err, "Couldn't read CA file '" + ca + "'"), 1u) << r.err;
}

// What the publishing side cannot use at the start is said once on standard error, and the
// run logs every record all the same: a buffer directory that is no directory, a client
// library that is not there.
TEST_F(Publish, WhatCannotBeUsedIsSaidAndLoggingGoesOn)
{
    if (!pid_namespace_or_skip())
        return;
    // The library as this architecture's programs load it.
    std::string library;
    if (void* h = dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL)) {
        Dl_info info{};
        if (void* sym = dlsym(h, "mosquitto_lib_init"); sym && dladdr(sym, &info))
            library = fs::canonical(info.dli_fname).string();
    }
    ASSERT_FALSE(library.empty()) << "libmosquitto.so.1 not found";
    const struct {
        const char* what;
        std::string before; // run in the namespace before meterd
        bool file_as_buffer;
        const char* said;
    } cases[] = {
        {"buffer directory that is a file", "", true,
         "Couldn't use buffer directory '%ROOT%/file/ttyUSB0': Not a directory; records are not "
         "published"},
        {"client library missing", "mount --bind /dev/null '" + library + "' && ", false,
         "Couldn't load the MQTT client library: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board_world w{{"--stream", "20"}};
        broker b{w.sb.root()};
        subscriber s{b, w.sb.root() + "/received"};
        write_file(w.sb.root() + "/file", "");
        const std::string q = "-q" + w.sb.root() + (c.file_as_buffer ? "/file" : "/buffer");
        logger m{w.sb, {"-fdata", url(b), q}, {}, c.before};
        std::this_thread::sleep_for(3s);
        const result r = m.stop();
        EXPECT_EQ(r.out, "status 143\n") << r.err;
        std::string said = c.said;
        if (const auto at = said.find("%ROOT%"); at != std::string::npos)
            said.replace(at, 6, w.sb.root());
        EXPECT_EQ(count_of(r.err, said), 1u) << r.err;
        EXPECT_GT(whole_lines_of(read_file(w.sb.work_dir() + "/data")).size(), 30u);
        EXPECT_TRUE(s.messages().empty());
    }
}

// A board's records stay the board's when the URL changes: the next run sends what the last
// one left to its own broker and topic, and says how many it found.
TEST_F(Publish, RecordsLeftForAnotherUrlGoToTheNewOne)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "50"}};
    broker old_broker{w.sb.root() + "/old"};
    old_broker.stop();
    broker b{w.sb.root()};
    subscriber s{b, w.sb.root() + "/received"};
    const std::string q = "-q" + w.sb.root() + "/buffer";
    {
        logger m{w.sb, {"-fdata", url(old_broker, "mqtt", "sensors/old"), q}};
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(m.stop().out, "status 143\n");
    }
    const std::size_t left = whole_lines_of(read_file(w.sb.work_dir() + "/data")).size();
    ASSERT_GT(left, 20u);
    logger m{w.sb, {"-fdata", url(b, "mqtt", "sensors/new"), q}};
    ASSERT_TRUE(wait_until([&] { return s.messages().size() > left; }, 20s));
    const result r = m.stop();
    const delivery d = settled_delivery(s, w.sb.work_dir() + "/data", 10s);
    EXPECT_EQ(d.matched, whole_lines_of(read_file(w.sb.work_dir() + "/data")).size());
    EXPECT_NE(r.err.find(": " + std::to_string(left) + " records from an earlier run for"),
              std::string::npos)
        << r.err;
}

// A broker named by a host name whose name server never answers: the lookup waits in the
// sender's thread, and the data file gets every record at the board's pace all the while.
TEST_F(Publish, SilentNameServerNeverHoldsUpLogging)
{
    if (!pid_namespace_or_skip())
        return;
    // meterd in a network namespace of its own, whose name server (127.0.0.53, a python3 of
    // the host started in the namespace) takes every query and answers none.
    board_world w{{"--stream", "20"}};
    write_file(w.sb.root() + "/resolv.conf", "nameserver 127.0.0.53\n");
    write_file(w.sb.root() + "/silent.py", "import socket, time\n"
                                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                           "s.bind(('127.0.0.53', 53))\n"
                                           "open('" +
                                               w.sb.root() +
                                               "/silent.ready', 'w').close()\n"
                                               "time.sleep(600)\n");
    logger m{w.sb,
             {"-fdata", "-mmqtt://broker.example.org:1883/" + std::string(topic),
              "-q" + w.sb.root() + "/buffer"},
             {},
             "ip link set lo up && mount --bind '" + w.sb.root() +
                 "/resolv.conf' /etc/resolv.conf && { python3 '" + w.sb.root() +
                 "/silent.py' & } && while [ ! -e '" + w.sb.root() +
                 "/silent.ready' ]; do sleep 0.1; done && ",
             "/dev/ttyUSB0",
             {"/usr/bin/unshare", "--net", "--"}};
    std::this_thread::sleep_for(25s);
    const result r = m.stop();
    EXPECT_EQ(r.out, "status 143\n") << r.err;
    // Every second of the run has its records, none more than its share: no record waited.
    std::map<long, int> per_second;
    const std::regex ut{" UT=([0-9]+) "};
    for (const std::string& line : whole_lines_of(read_file(w.sb.work_dir() + "/data"))) {
        std::smatch mt;
        if (std::regex_search(line, mt, ut))
            ++per_second[std::stol(mt[1])];
    }
    ASSERT_GT(per_second.size(), 20u);
    int most = 0;
    for (long t = per_second.begin()->first; t <= per_second.rbegin()->first; ++t) {
        EXPECT_GT(per_second[t], 0) << "no record in second " << t;
        most = std::max(most, per_second[t]);
    }
    EXPECT_LE(most, 40) << "records held back, then written together";
}

// A buffer on a file system that fills while the broker is away: said once, the oldest go,
// the run goes on; when the broker is back the newest arrive in order, and the count of those
// that went is said and right.
TEST_F(Publish, BufferFileSystemThatFillsDropsTheOldest)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "400"}};
    broker b{w.sb.root()};
    subscriber s{b, w.sb.root() + "/received"};
    b.stop();
    const std::string buf = w.sb.root() + "/buffer";
    fs::create_directories(buf);
    logger m{w.sb,
             {"-fdata", url(b), "-q" + buf},
             {},
             "mount -t tmpfs -o size=256k tmpfs '" + buf + "' && "};
    // 400 records a second of about 70 bytes: 256 kB in about 10 s.
    std::this_thread::sleep_for(15s);
    b.start();
    // The next attempt comes after at most 30 s; then the drain takes a moment.
    EXPECT_TRUE(wait_until([&] { return !s.messages().empty(); }, 45s));
    std::this_thread::sleep_for(3s);
    const result r = m.stop();
    std::this_thread::sleep_for(1s);
    const std::vector<std::string> data = whole_lines_of(read_file(w.sb.work_dir() + "/data"));
    const std::vector<std::string> got = s.messages();
    EXPECT_EQ(r.out, "status 143\n") << r.err;
    EXPECT_EQ(count_of(r.err, "file system full, dropping the oldest records"), 1u) << r.err;
    std::size_t dropped = 0;
    const std::regex said{"Buffer [^ ]+: ([0-9]+) oldest records dropped"};
    for (auto i = std::sregex_iterator(r.err.begin(), r.err.end(), said);
         i != std::sregex_iterator(); ++i)
        dropped += std::stoul((*i)[1]);
    // What arrived is in the data file's order, with gaps: the records dropped, as counted.
    std::size_t at = 0, delivered = 0;
    for (const std::string& message : got) {
        const auto found = std::find(data.begin() + static_cast<long>(at), data.end(), message);
        if (found == data.end())
            continue; // sent again after a reconnection
        at = static_cast<std::size_t>(found - data.begin()) + 1;
        ++delivered;
    }
    EXPECT_GT(dropped, 0u) << r.err;
    EXPECT_EQ(delivered + dropped, data.size()) << r.err;
    EXPECT_EQ(got.back(), data.back());
}

// One record larger than the broker takes: skipped and said with its size; the records before
// and after it arrive.
TEST_F(Publish, RecordLargerThanTheBrokerTakesIsSkipped)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    pty_board board{sb};
    broker b{sb.root(), "allow_anonymous true\nmax_packet_size 1000\n"};
    subscriber s{b, sb.root() + "/received"};
    logger m{sb, {"-fdata", url(b), "-q" + sb.root() + "/buffer"}};
    const std::string data_path = sb.work_dir() + "/data";
    ASSERT_TRUE(wait_until(
        [&] {
            board.send("ID=0\n");
            return !whole_lines_of(read_file(data_path)).empty();
        },
        10s));
    board.send("ID=1 before\n");
    board.send("ID=2 " + std::string(3000, 'x') + "\n");
    board.send("ID=3 after\n");
    ASSERT_TRUE(wait_until([&] { return whole_lines_of(read_file(data_path)).size() >= 4; }, 10s));
    ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 3; }, 10s));
    std::this_thread::sleep_for(1s);
    const std::vector<std::string> got = s.messages();
    ASSERT_GE(got.size(), 2u);
    EXPECT_NE(got[got.size() - 2].find("ID=1 before"), std::string::npos);
    EXPECT_NE(got.back().find("ID=3 after"), std::string::npos);
    const result r = m.stop();
    EXPECT_EQ(count_of(r.err, "Record of 3039 bytes is larger than broker"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "Lost the connection"), 0u) << r.err;
}

// A broker that speaks MQTT 3.1.1 only, as older ones in the field do: it answers an MQTT 5
// CONNECT with "unacceptable protocol version". meterd says so once and speaks 3.1.1 to it from
// then on; every record arrives. No broker in Debian refuses MQTT 5, so this one is a few lines
// of Python that take CONNECT, PUBLISH (QoS 1, acknowledged) and PINGREQ.
TEST_F(Publish, BrokerOfMqtt311OnlyGetsEveryRecord)
{
    if (!pid_namespace_or_skip())
        return;
    board_world w{{"--stream", "20", "--records", "40"}};
    const std::string root = w.sb.root();
    write_file(root + "/broker311.py", R"py(
import socket, sys
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
log = open(sys.argv[2], "a", buffering=1)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(srv.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".new", sys.argv[1])

def exactly(c, n):
    b = b""
    while len(b) < n:
        part = c.recv(n - len(b))
        if not part:
            raise EOFError
        b += part
    return b

def packet(c):
    head, length, scale = exactly(c, 1)[0], 0, 1
    while True:
        d = exactly(c, 1)[0]
        length += (d & 127) * scale
        scale *= 128
        if not d & 128:
            return head, exactly(c, length)

while True:
    c, _ = srv.accept()
    try:
        head, body = packet(c)
        level = body[6]  # after the protocol name's length and "MQTT"
        log.write("CONNECT %d\n" % level)
        if level != 4:
            c.sendall(b"\x20\x02\x00\x01")  # unacceptable protocol version
            raise EOFError
        c.sendall(b"\x20\x02\x00\x00")
        while True:
            head, body = packet(c)
            if head >> 4 == 3:
                at = 2 + int.from_bytes(body[0:2], "big")
                if (head >> 1) & 3:
                    c.sendall(b"\x40\x02" + body[at:at + 2])
                    at += 2
                log.write("MSG " + body[at:].decode() + "\n")
            elif head >> 4 == 12:
                c.sendall(b"\xd0\x00")
            elif head >> 4 == 14:
                raise EOFError
    except (EOFError, OSError):
        pass
    c.close()
)py");
    test_support::run_options o;
    o.argv = {"/usr/bin/python3", root + "/broker311.py", root + "/port", root + "/got"};
    o.timeout = 5min;
    o.until_eof = false;
    process fake = test_support::start(o);
    ASSERT_TRUE(wait_until([&] { return fs::exists(root + "/port"); }, 10s));
    const std::string port = read_file(root + "/port");
    logger m{w.sb, {"-fdata", "-mmqtt://127.0.0.1:" + port + "/" + topic, "-q" + root + "/buffer"}};
    const std::vector<std::string> data = settled_data(w.sb.work_dir() + "/data", 30);
    std::vector<std::string> got, connects;
    ASSERT_TRUE(wait_until(
        [&] {
            got.clear();
            connects.clear();
            for (const auto& line : whole_lines_of(read_file(root + "/got")))
                (line.starts_with("MSG ") ? got : connects)
                    .push_back(line.substr(line.find(' ') + 1));
            return compare(data, got).matched == data.size();
        },
        20s))
        << compare(data, got).matched << " of " << data.size() << " records arrived";
    const result r = m.stop();
    fake.kill(SIGTERM);
    ASSERT_GE(connects.size(), 2u);
    EXPECT_EQ(connects[0], "5");
    EXPECT_EQ(connects[1], "4");
    EXPECT_EQ(count_of(r.err, "speaks no MQTT 5: MQTT 3.1.1 from now on"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "refused"), 0u) << r.err;
}

// Two boards of one host publishing to one topic never take the connection from each other;
// two runs that do share a client id (a buffer copied with a cloned image) say so once, naming
// the cause, and do not loop.
TEST_F(Publish, OneHostNameAndTopicForTwoBoardsIsNoTakeover)
{
    if (!pid_namespace_or_skip())
        return;
    for (const bool cloned : {false, true}) {
        SCOPED_TRACE(cloned ? "one id" : "two boards");
        board_world w1{{"--stream", "20", "--id", "1"}};
        board_world w2{{"--stream", "20", "--id", "2"}};
        broker b{w1.sb.root()};
        subscriber s{b, w1.sb.root() + "/received"};
        const std::string q = "-q" + w1.sb.root() + "/buffers";
        if (cloned) {
            fs::create_directories(w1.sb.root() + "/buffers/ttyUSB0");
            fs::create_directories(w1.sb.root() + "/buffers2/ttyUSB0");
            write_file(w1.sb.root() + "/buffers/ttyUSB0/id", "0123456789abcdef\n");
            write_file(w1.sb.root() + "/buffers2/ttyUSB0/id", "0123456789abcdef\n");
        }
        logger m1{w1.sb, {"-fdata", url(b), q}};
        std::this_thread::sleep_for(1s);
        logger m2{w2.sb, {"-fdata", url(b), cloned ? "-q" + w1.sb.root() + "/buffers2" : q + "2"}};
        std::this_thread::sleep_for(12s);
        const result r1 = m1.stop(), r2 = m2.stop();
        const std::string err = r1.err + r2.err;
        if (!cloned) {
            EXPECT_EQ(count_of(err, "Lost the connection"), 0u) << err;
            const delivery d1 =
                compare(whole_lines_of(read_file(w1.sb.work_dir() + "/data")), s.messages());
            const delivery d2 =
                compare(whole_lines_of(read_file(w2.sb.work_dir() + "/data")), s.messages());
            EXPECT_EQ(d1.matched, whole_lines_of(read_file(w1.sb.work_dir() + "/data")).size());
            EXPECT_EQ(d2.matched, whole_lines_of(read_file(w2.sb.work_dir() + "/data")).size());
        } else {
            // Said once; after it, a wait of 30 s between attempts, not a loop.
            EXPECT_EQ(count_of(err, "another client with the id meterd-"), 1u) << err;
            EXPECT_LE(count_of(err, "Lost the connection"), 2u) << err;
            EXPECT_LE(count_of(err, "Connected to broker"), 2u) << err;
        }
    }
}

namespace {

// A Python 3 script that holds messages received (one a line, in `received`) against what they
// should be (`expected`: one JSON object a line, {"line": ..., "fields": {...}}) with Python's
// own json module, and against the record lines of the data file (`data`): the message's "ut"
// is the line's UT=, its "time" names a millisecond of that second, and its "line" is the line
// after the prefix. Prints what differs, or "ok N".
const char check_json_messages[] = R"(import datetime, json, re, sys
received, expected, data = (open(p, encoding='utf-8').read() for p in sys.argv[1:4])
got = [json.loads(m) for m in received.split('\n') if m]
want = [json.loads(w) for w in expected.split('\n') if w]
lines = data.split('\n')  # the last record (empty) has no line feed
bad = []
if len(got) != len(want) or len(lines) != len(want):
    bad.append(f'{len(got)} messages, {len(lines)} data lines, {len(want)} records')
for g, w, line in zip(got, want, lines):
    m = re.match(r'\d{4}-\d\d-\d\d [ \d]\d:\d\d:\d\d UT=(\d+) ', line)
    t = datetime.datetime.fromisoformat(g.get('time', '').replace('Z', '+00:00'))
    if (set(g) != {'time', 'ut', 'line', 'fields'} or g['line'] != w['line'] or
            g['fields'] != w['fields'] or not m or g['ut'] != int(m.group(1)) or
            int(t.timestamp()) != g['ut'] or t.utcoffset() != datetime.timedelta(0) or
            not re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z', g['time']) or
            line[m.end():] != g['line']):
        bad.append(f'got {g!r} for {line!r}, want {w!r}')
print('\n'.join(bad) if bad else f'ok {len(got)}')
)";

} // namespace

// -j: every record a JSON object that a JSON parser takes, with the table of record texts a
// board may send: labels repeated, without a value, numbers JSON has and numbers it has not,
// quotes and backslashes, bytes above 0x7F (the line clears their bit 7), tokens without '=',
// a tab, and the empty record. Each is held by Python's json module against what it must be,
// its time against the line's UT=.
TEST_F(Publish, JsonObjectOfEachRecord)
{
    if (!pid_namespace_or_skip())
        return;
    const struct {
        std::string sent;     // the record text the board sends
        std::string expected; // the message's "line" and "fields"
    } cases[] = {
        {"ID=7 T=21.5 V_MCU=3.28\n",
         R"({"line":"ID=7 T=21.5 V_MCU=3.28","fields":{"ID":7,"T":21.5,"V_MCU":3.28}})"},
        {"T=1 T=2 ID=3 T=4\n", R"({"line":"T=1 T=2 ID=3 T=4","fields":{"T":4,"ID":3}})"},
        {"ID=7 T= V_MCU=3.3\n",
         R"({"line":"ID=7 T= V_MCU=3.3","fields":{"ID":7,"T":"","V_MCU":3.3}})"},
        {"T=-0.5\n", R"({"line":"T=-0.5","fields":{"T":-0.5}})"},
        {"T=1e3\n", R"({"line":"T=1e3","fields":{"T":1000}})"},
        {"ID=007 T=20\n", R"({"line":"ID=007 T=20","fields":{"ID":"007","T":20}})"},
        {"NAME=\"a b\" PATH=C:\\dir\n",
         R"({"line":"NAME=\"a b\" PATH=C:\\dir","fields":{"NAME":"\"a","PATH":"C:\\dir"}})"},
        {"T=\xff\xc3\xa9 ID=\xb0\n",
         R"j({"line":"T=\u007fC) ID=0","fields":{"T":"\u007fC)","ID":0}})j"},
        {"hello ID=1\tT=2 world\n", R"({"line":"hello ID=1\tT=2 world","fields":{"ID":1,"T":2}})"},
        {"", R"({"line":"","fields":{}})"},
    };
    sandbox sb;
    pty_board board{sb};
    broker b{sb.root()};
    subscriber s{b, sb.root() + "/received"};
    logger m{sb, {"-fdata", url(b), "-j", "-q" + sb.root() + "/buffer"}};
    const std::string data_path = sb.work_dir() + "/data";
    // The line is set once a first record comes out; that one is left out of the comparison.
    ASSERT_TRUE(wait_until(
        [&] {
            board.send("ID=0\n");
            return !whole_lines_of(read_file(data_path)).empty();
        },
        10s));
    // Every first record arrived (the board may have sent several, the last of them only now
    // reaching the line), and nothing more is coming.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::size_t n = s.messages().size();
            return n > 0 && n == whole_lines_of(read_file(data_path)).size();
        },
        10s));
    const std::size_t before = s.messages().size();
    const std::size_t data_before = read_file(data_path).size();
    std::string expected;
    for (const auto& c : cases) {
        board.send(c.sent);
        expected += c.expected + "\n";
    }
    ASSERT_TRUE(wait_until([&] { return s.messages().size() >= before + std::size(cases); }, 10s))
        << m.err();
    const result r = m.stop();
    std::string received;
    const std::vector<std::string> got = s.messages();
    for (std::size_t i = before; i < got.size(); ++i)
        received += got[i] + "\n";
    write_file(sb.root() + "/received.json", received);
    write_file(sb.root() + "/expected.json", expected);
    write_file(sb.root() + "/data.new", read_file(data_path).substr(data_before));
    write_file(sb.root() + "/check.py", check_json_messages);
    const result checked =
        run_host({"/usr/bin/python3", sb.root() + "/check.py", sb.root() + "/received.json",
                  sb.root() + "/expected.json", sb.root() + "/data.new"});
    EXPECT_EQ(checked.out, "ok " + std::to_string(std::size(cases)) + "\n")
        << checked.err << printable(received);
    EXPECT_EQ(r.out, "status 143\n") << r.err;
}

namespace {

// What a subscriber that comes now finds on `topic`: the retained message, as "1 PAYLOAD" (the
// retain flag, then the payload), or empty when there is none.
std::string retained_on(const broker& b, const std::string& topic)
{
    const result r =
        run_host({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.port()), "-t",
                  topic, "-C", "1", "-W", "2", "-F", "%r %p"});
    return r.out.empty() ? "" : r.out.substr(0, r.out.find('\n'));
}

} // namespace

// -a: "online" on TOPIC/status, retained, while the run holds its line; "offline" while the
// adapter is away (-r), at the end of the run, and from the broker, as the will, when the run
// is killed. A subscriber that comes later finds the state of the moment.
TEST_F(Publish, AvailabilityOnTheStatusTopic)
{
    if (!pid_namespace_or_skip())
        return;
    sandbox sb;
    std::optional<board> bd{std::in_place, sb, std::vector<std::string>{"--stream", "20"}};
    sb.link_dev("ttyUSB0", bd->path());
    broker b{sb.root()};
    const std::string status = std::string(topic) + "/status";
    subscriber records{b, sb.root() + "/records", {}, "test-records", "sensors/+/+"};
    subscriber states{b, sb.root() + "/states", {}, "test-states", "sensors/+/+/status"};
    const std::vector<std::string> options = {"-fdata", url(b), "-a", "-r",
                                              "-q" + sb.root() + "/buffer"};
    const auto last_state = [&] {
        const std::vector<std::string> got = states.messages();
        return got.empty() ? std::string() : got.back();
    };
    {
        logger m{sb, options};
        ASSERT_TRUE(wait_until([&] { return last_state() == "online"; }, 10s)) << m.err();
        EXPECT_EQ(retained_on(b, status), "1 online");
        ASSERT_TRUE(wait_until([&] { return records.messages().size() >= 10; }, 10s));

        // Unplugged: offline while the adapter is away, online once it is back.
        sb.unlink_dev("ttyUSB0");
        bd.reset();
        ASSERT_TRUE(wait_until([&] { return last_state() == "offline"; }, 10s)) << m.err();
        EXPECT_EQ(retained_on(b, status), "1 offline");
        const std::size_t away = records.messages().size();
        bd.emplace(sb, std::vector<std::string>{"--stream", "20"});
        sb.link_dev("ttyUSB0", bd->path());
        ASSERT_TRUE(wait_until([&] { return last_state() == "online"; }, 10s)) << m.err();
        EXPECT_TRUE(wait_until([&] { return records.messages().size() > away + 5; }, 10s));
        EXPECT_EQ(retained_on(b, status), "1 online");
        // The end of the run: offline, said by meterd itself.
        EXPECT_EQ(m.stop().out, "status 143\n");
        EXPECT_EQ(last_state(), "offline");
        EXPECT_EQ(retained_on(b, status), "1 offline");
    }
    // Killed: the broker says it, from the will of the connection.
    logger m{sb, options};
    ASSERT_TRUE(wait_until([&] { return last_state() == "online"; }, 10s)) << m.err();
    m.kill_now();
    EXPECT_TRUE(wait_until([&] { return last_state() == "offline"; }, 10s));
    EXPECT_EQ(retained_on(b, status), "1 offline");
    const std::vector<std::string> said = states.messages();
    EXPECT_EQ(said, (std::vector<std::string>{"online", "offline", "online", "offline", "online",
                                              "offline"}));
    // The records' own pattern leaves the status topic out.
    for (const std::string& r : records.messages())
        EXPECT_NE(r.find("UT="), std::string::npos) << r;
}

// mqtts:// to a broker that asks every client for a certificate from its CA (a CA the test
// makes, require_certificate true). With the right certificate and key (one PEM file, named by
// -e or handed over as a systemd credential) every record arrives; with none, or one from
// another CA, the refusal is said once and the data file gets every record all the same.
TEST_F(Publish, ClientCertificateTheBrokerRequires)
{
    if (!pid_namespace_or_skip())
        return;
    const test_support::temp_dir keys; // for every case
    const std::string k = keys.path();
    const result made = run_host(
        {"/bin/sh", "-ec",
         "cd \"$0\"\n"
         "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
         "for ca in ca other-ca; do\n"
         "  openssl req -x509 $ec -keyout $ca.key -out $ca.pem -days 2 -subj /CN=test-$ca\n"
         "done\n"
         "openssl req $ec -keyout server.key -out server.csr -subj /CN=127.0.0.1\n"
         "printf 'subjectAltName=IP:127.0.0.1\\n' > san\n"
         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
         "-out server.pem -days 2 -extfile san\n"
         "for who in meter:ca stranger:other-ca; do\n"
         "  name=${who%:*} ca=${who#*:}\n"
         "  openssl req $ec -keyout $name.key -out $name.csr -subj /CN=$name\n"
         "  openssl x509 -req -in $name.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial "
         "-out $name.crt -days 2\n"
         "  cat $name.crt $name.key > $name.pem\n"
         "done\n",
         k});
    ASSERT_EQ(made.status, 0) << made.err;
    const struct {
        const char* what;
        const char* cert; // the PEM file meterd is given, or none
        bool option;      // -e, or the systemd credential
        bool arrives;
    } cases[] = {
        {"the right certificate (-e)", "meter.pem", true, true},
        {"the right certificate (credential)", "meter.pem", false, true},
        {"no certificate", nullptr, true, false},
        {"a certificate from another CA", "stranger.pem", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board_world w{{"--stream", "20"}};
        broker b{w.sb.root(), "cafile " + k + "/ca.pem\ncertfile " + k + "/server.pem\nkeyfile " +
                                  k +
                                  "/server.key\nrequire_certificate true\nallow_anonymous true\n"};
        subscriber s{
            b,
            w.sb.root() + "/received",
            {"--cafile", k + "/ca.pem", "--cert", k + "/meter.crt", "--key", k + "/meter.key"}};
        std::vector<std::string> options = {"-fdata", url(b, "mqtts"), "-c" + k + "/ca.pem",
                                            "-q" + w.sb.root() + "/buffer"};
        std::vector<std::string> env;
        if (c.cert && c.option) {
            options.push_back("-e" + k + "/" + c.cert);
        } else if (c.cert) {
            fs::create_directories(w.sb.root() + "/creds");
            fs::copy_file(k + "/" + c.cert, w.sb.root() + "/creds/mqtt-client.pem");
            env.push_back("CREDENTIALS_DIRECTORY=" + w.sb.root() + "/creds");
        }
        logger m{w.sb, options, env};
        if (c.arrives) {
            ASSERT_TRUE(wait_until([&] { return s.messages().size() >= 40; }, 20s)) << m.err();
        } else {
            // Attempts after about 1, 2 and 4 s: one message for all of them.
            std::this_thread::sleep_for(6s);
        }
        const result r = m.stop();
        const std::string data_path = w.sb.work_dir() + "/data";
        EXPECT_EQ(r.out, "status 143\n") << r.err;
        if (c.arrives) {
            const delivery got = settled_delivery(s, data_path, 10s);
            EXPECT_EQ(got.matched, whole_lines_of(read_file(data_path)).size()) << r.err;
            EXPECT_EQ(count_of(r.err, "Couldn't connect"), 0u) << r.err;
        } else {
            EXPECT_TRUE(s.messages().empty());
            EXPECT_EQ(count_of(r.err, "Couldn't connect to broker mqtts://127.0.0.1:"), 1u)
                << r.err;
            EXPECT_GE(whole_lines_of(read_file(data_path)).size(), 80u) << "logging went on";
            EXPECT_NE(r.err.find(c.cert ? "it may not take the client certificate"
                                        : "it may ask for a client certificate (-e)"),
                      std::string::npos)
                << r.err;
        }
    }
}

namespace {

// A subscriber written against Debian's python3-paho-mqtt, not by us: a persistent session
// (client id, clean session off, QoS 1) on sensors/+/+; each message one line of `out`, a JSON
// object as "UT=ut line" (the record line's form, without the date). "ready" once subscribed.
const char paho_subscriber[] = R"(import json, signal, sys
import paho.mqtt.client as mqtt
port, out, ready, as_json = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == 'json'
f = open(out, 'a', encoding='utf-8')
def on_connect(c, userdata, flags, rc):
    c.subscribe('sensors/+/+', qos=1)
def on_subscribe(c, userdata, mid, granted):
    open(ready, 'w').close()
def on_message(c, userdata, m):
    text = m.payload.decode('utf-8')
    if as_json:
        o = json.loads(text)
        text = f"UT={o['ut']} {o['line']}"
    f.write(text + '\n')
    f.flush()
c = mqtt.Client(client_id='paho-reader', clean_session=False)
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
signal.signal(signal.SIGTERM, lambda *a: c.disconnect())
c.connect('127.0.0.1', port)
c.loop_forever()
)";

} // namespace

// Records read by a client that nobody here wrote: Python's paho-mqtt with a persistent
// session gets every record of a run in order, also those published while it was away, as raw
// record lines and as the JSON objects of -j.
TEST_F(Publish, PahoSubscriberGetsEveryRecordInOrder)
{
    if (!pid_namespace_or_skip())
        return;
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "-j" : "record lines");
        board_world w{{"--stream", "50", "--records", "300"}};
        broker b{w.sb.root()};
        const std::string script = w.sb.root() + "/reader.py", got_path = w.sb.root() + "/got";
        const std::string ready = w.sb.root() + "/ready";
        write_file(script, paho_subscriber);
        const auto start_reader = [&] {
            std::filesystem::remove(ready);
            test_support::run_options o;
            o.argv = {"/usr/bin/python3", script, std::to_string(b.port()),
                      got_path,           ready,  json ? "json" : "raw"};
            o.timeout = 5min;
            o.until_eof = false;
            process p = test_support::start(o);
            EXPECT_TRUE(wait_until([&] { return fs::exists(ready); }, 10s)) << p.wait().err;
            return p;
        };
        process reader = start_reader(); // the session is made
        reader.kill(SIGTERM);
        reader.wait();
        std::vector<std::string> options = {"-fdata", url(b), "-q" + w.sb.root() + "/buffer"};
        if (json)
            options.push_back("-j");
        logger m{w.sb, options};
        std::this_thread::sleep_for(2s); // published while the reader is away
        reader = start_reader();
        const std::string data_path = w.sb.work_dir() + "/data";
        // The board starts before meterd: the records sent before the line is set are not read.
        std::vector<std::string> data = settled_data(data_path, 250);
        ASSERT_GE(data.size(), 250u);
        if (json) // the form the reader writes: the line without its date part
            for (std::string& line : data)
                line = line.substr(line.find("UT="));
        delivery d;
        EXPECT_TRUE(wait_until(
            [&] {
                d = compare(data, whole_lines_of(read_file(got_path)));
                return d.matched == data.size();
            },
            20s))
            << d.matched << " of " << data.size();
        EXPECT_EQ(d.foreign, 0u);
        EXPECT_EQ(m.stop().out, "status 143\n");
        reader.kill(SIGTERM);
        reader.wait();
    }
}

namespace {

// The commands of the README's indented blocks that start with `start` ("meterd -",
// "mosquitto_sub "), a line ended by a backslash joined to the next as the shell joins them.
std::vector<std::string> readme_commands(const std::string& start)
{
    std::vector<std::string> found;
    const std::vector<std::string> lines = lines_of(read_file(SOURCE_DIR "/README.md"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("    " + start))
            continue;
        std::string command = lines[i].substr(4);
        while (command.ends_with('\\') && i + 1 < lines.size())
            command += "\n" + lines[++i];
        found.push_back(command);
    }
    return found;
}

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    const std::size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what << " in " << text;
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// The seconds and the values of ID and T in a record line.
struct reading {
    long ut = 0;
    double id = 0, t = 0;
};
reading reading_of(const std::string& line)
{
    reading r;
    std::sscanf(line.c_str() + line.find("UT="), "UT=%ld ID=%lf T=%lf", &r.ut, &r.id, &r.t);
    return r;
}

} // namespace

// The README's publishing by hand, as it is written there but for the broker's address (and a
// message count for the subscribers, so that they end): meterd run by a member of dialout with
// a home of its own (the buffer under ~/.local/state, which does not exist yet), the records
// read back as columns by colsift, and with -j -a as values by jq, the status as shown.
TEST_F(Publish, ReadmeExamplesWorkAsWritten)
{
    if (!pid_namespace_or_skip())
        return;
    const std::vector<std::string> meterd = readme_commands("meterd -");
    const std::vector<std::string> readers = readme_commands("mosquitto_sub ");
    ASSERT_EQ(meterd.size(), 2u);
    ASSERT_EQ(readers.size(), 3u);
    ASSERT_NE(readers[0].find("| colsift "), std::string::npos);
    ASSERT_NE(readers[1].find("| jq "), std::string::npos);

    sandbox sb;
    board bd{sb, {"--stream", "20"}};
    const group* dialout = getgrnam("dialout");
    const gid_t line_group = dialout ? dialout->gr_gid : 20;
    ASSERT_EQ(chown(bd.path().c_str(), 0, line_group), 0);
    ASSERT_EQ(chmod(bd.path().c_str(), 0660), 0);
    sb.link_dev("sensor1", bd.path());
    ASSERT_EQ(chmod(sb.lock_dir().c_str(), 01777), 0);
    const std::string bin = fs::path(runnable_by_others(sb, "meterd")).parent_path().string();
    write_file(sb.home_dir() + "/.mqtt-password", "meter\nsecret\n");
    ASSERT_EQ(chmod((sb.home_dir() + "/.mqtt-password").c_str(), 0600), 0);
    for (const std::string& p : {sb.home_dir(), sb.home_dir() + "/.mqtt-password"})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    broker b{sb.root()};
    const std::string at = "127.0.0.1:" + std::to_string(b.port());
    const std::string sub_at = "-h 127.0.0.1 -p " + std::to_string(b.port()) + " -C 20";
    const auto as_member_of_dialout = [&] {
        return typed_command{
            "/usr/bin/setpriv --reuid=65534 --regid=65534 --groups=" + std::to_string(line_group) +
            " /bin/sh -c 'PATH=" + bin + ":$PATH; eval \"exec $README_LINE\"'"};
    };
    // A reader from the README, started before meterd, and what it printed once it has its
    // messages.
    const auto start_reader = [&](const std::string& line) {
        test_support::run_options o;
        o.argv = {"/bin/sh", "-c",
                  "PATH=" COLSIFT_DIR ":$PATH; " + replaced(line, "-h broker.lan", sub_at)};
        o.timeout = 60s;
        process p = test_support::start(o);
        std::this_thread::sleep_for(500ms); // subscribed
        return p;
    };
    const std::string data_path = sb.home_dir() + "/sensors.dat";

    // The record lines, as columns.
    process columns = start_reader(readers[0]);
    {
        logger m{sb,
                 as_member_of_dialout(),
                 "/dev/sensor1",
                 {"README_LINE=" + replaced(meterd[0], "broker.lan", at)}};
        const result got = columns.wait();
        const result r = m.stop();
        EXPECT_EQ(r.out, "status 143\n") << r.err;
        const std::vector<std::string> data = whole_lines_of(read_file(data_path));
        ASSERT_GE(data.size(), 20u) << r.err;
        std::string expected;
        for (std::size_t i = 0; i < 20; ++i)
            expected += data[i] + "\n";
        write_file(sb.root() + "/first", expected);
        const result want = run_host(
            {"/bin/sh", "-c", COLSIFT_DIR "/colsift 2 ID=%s T=%s < '" + sb.root() + "/first'"});
        EXPECT_EQ(lines_of(got.out).size(), 20u) << got.err;
        EXPECT_EQ(got.out, want.out) << got.err;
        EXPECT_TRUE(fs::is_directory(sb.home_dir() + "/.local/state/meterd/sensor1")) << r.err;
    }

    // -j -a: the time, ID and T of each record through jq; then the status, as the comment
    // beside its line shows it.
    fs::remove(data_path);
    process values = start_reader(readers[1]);
    logger m{sb,
             as_member_of_dialout(),
             "/dev/sensor1",
             {"README_LINE=" + replaced(meterd[1], "broker.lan", at)}};
    const result got = values.wait();
    const std::vector<std::string> data = whole_lines_of(read_file(data_path));
    const std::vector<std::string> rows = lines_of(got.out);
    ASSERT_EQ(rows.size(), 20u) << got.err;
    ASSERT_GE(data.size(), 20u);
    const std::regex row{R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z\t([^\t]+)\t([^\t]+))"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::smatch mt;
        ASSERT_TRUE(std::regex_match(rows[i], mt, row)) << rows[i];
        const reading r = reading_of(data[i]);
        std::tm tm{};
        strptime(mt[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        EXPECT_EQ(timegm(&tm), r.ut) << rows[i] << " for " << data[i];
        EXPECT_EQ(std::stod(mt[2]), r.id) << rows[i] << " for " << data[i];
        EXPECT_EQ(std::stod(mt[3]), r.t) << rows[i] << " for " << data[i];
    }
    const std::string status_line = readers[2].substr(0, readers[2].find('#'));
    const std::string status_shown = readers[2].substr(readers[2].find("# ") + 2);
    const result status =
        run_host({"/bin/sh", "-c",
                  replaced(status_line, "-h broker.lan",
                           "-h 127.0.0.1 -p " + std::to_string(b.port()) + " -C 1")});
    EXPECT_EQ(status.out, status_shown + "\n");
    EXPECT_EQ(m.stop().out, "status 143\n");
}
