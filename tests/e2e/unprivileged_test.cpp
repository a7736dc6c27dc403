// portcall and meterd without root: as an ordinary user (nobody) whose only tie to the line is
// the group that owns it, as a USB serial adapter is root:dialout 0660, with the lock directory
// world-writable and sticky, as /run/lock is. The logger runs the way the meterd@ service runs
// it: in the foreground under process 1, umask 0027, into a data directory of its own user.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;
using Unprivileged = in_sandbox;
using test_support::entries;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

// The group that owns serial lines: dialout where there is one.
gid_t line_group()
{
    const group* g = getgrnam("dialout");
    return g != nullptr ? g->gr_gid : 20;
}

// `args` run as nobody, with the line's group or with no group besides its own.
std::vector<std::string> as_user(bool in_line_group, std::vector<std::string> args)
{
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"};
    argv.push_back(in_line_group ? "--groups=" + std::to_string(line_group()) : "--clear-groups");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The board's device end, owned and guarded as udev does a USB serial adapter's.
void own_like_an_adapter(const board& b)
{
    ASSERT_EQ(chown(b.path().c_str(), 0, line_group()), 0);
    ASSERT_EQ(chmod(b.path().c_str(), 0660), 0);
}

void make_lock_dir_sticky(const sandbox& sb)
{
    ASSERT_EQ(chmod(sb.lock_dir().c_str(), 01777), 0);
}

struct stat status_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

} // namespace

// The group that owns the line is all a query needs: with it the run locks, queries, puts the
// line back and unlocks; without it the line cannot be opened and nothing is left behind.
TEST_F(Unprivileged, QueryNeedsOnlyTheLineGroup)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can start a run as another user";
    sandbox sb;
    make_lock_dir_sticky(sb);
    board b(sb);
    own_like_an_adapter(b);
    sb.link_dev("ttyUSB0", b.path());
    const termios before = settings_of(b.path());
    const std::string portcall = runnable_by_others(sb, "portcall");

    const result r = sb.run(with_argv(as_user(true, {portcall, "/dev/ttyUSB0", "q1"})));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex{"ID=[0-9]+ T=[-0-9.]+ V_MCU=[0-9.]+\n"}))
        << r.out;
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
    EXPECT_TRUE(same_settings(settings_of(b.path()), before));

    const result refused = sb.run(with_argv(as_user(false, {portcall, "/dev/ttyUSB0", "q1"})));
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "bad terminal device, try another: Permission denied\n");
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
    EXPECT_EQ(b.input(), "q1\r");
}

// The logger as the service runs it: its lock file in the sticky directory is its own, its data
// file is 0640 in its own directory, and at the end the line is put back and the lock removed.
// A lock left by a killed run of the same user is stale and replaced; one of another user's
// live process keeps the device locked.
TEST_F(Unprivileged, LoggerAsTheServiceRunsIt)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can start a run as another user";
    sandbox sb;
    make_lock_dir_sticky(sb);
    // The data directory, as the service manager makes it for the service's user.
    const std::string data_dir = sb.work_dir() + "/meterd";
    fs::create_directory(data_dir);
    ASSERT_EQ(chown(data_dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(data_dir.c_str(), 0750), 0);
    ASSERT_EQ(chmod(sb.root().c_str(), 0711), 0);
    // The board falls quiet after its records and ends reads after half a second of silence.
    board b(sb, {"--stream", "20", "--records", "60", "--vtime", "5"});
    own_like_an_adapter(b);
    sb.link_dev("ttyUSB0", b.path());
    const termios before = settings_of(b.path());

    // A lock file left by a killed run of the same user, which only that user may remove.
    write_file(lock_of(sb), std::to_string(test_support::dead_pid()) + " portcall \n");
    ASSERT_EQ(chown(lock_of(sb).c_str(), nobody, nobody), 0);

    // Process 1 of a new PID namespace starts meterd as the service manager does.
    if (!pid_namespace_or_skip())
        return;
    run_options o = with_argv(in_pid_namespace(
        as_user(true, {"/bin/sh", "-c",
                       "umask 0027; \"$0\" -fmeterd/sensor1.dat /dev/ttyUSB0; echo \"status $?\"",
                       runnable_by_others(sb, "meterd")})));
    o.timeout = std::chrono::seconds(20);
    const result logged = sb.run(o);
    // The board's quiet limit ends the logger, as -t would.
    EXPECT_EQ(logged.out, "status 3\n") << logged.err;
    EXPECT_EQ(logged.err, "Lockfile is stale. Overriding it..\n"
                          "No data from /dev/ttyUSB0 for 0.5 s (the line's VTIME)\n");

    const std::string data = read_file(data_dir + "/sensor1.dat");
    EXPECT_GT(std::count(data.begin(), data.end(), '\n'), 5) << data;
    const struct stat st = status_of(data_dir + "/sensor1.dat");
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(entries(sb.lock_dir()).empty());
    EXPECT_TRUE(same_settings(settings_of(b.path()), before));

    // A live process of another user (this test, root) holds the device.
    write_file(lock_of(sb), std::to_string(getpid()) + " portcall \n");
    const result locked = sb.run(
        with_argv(as_user(true, {runnable_by_others(sb, "portcall"), "/dev/ttyUSB0", "q1"})));
    EXPECT_EQ(locked.status, 255);
    EXPECT_EQ(locked.err, "Device /dev/ttyUSB0 is locked.\n");
    EXPECT_TRUE(fs::exists(lock_of(sb)));
}
