// Lock names, records and attempts, in a temporary lock directory.
#include "lock.hpp"

#include "files.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace portcall;
using namespace test_support;

namespace {

std::string binary_id(std::int32_t id)
{
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads from `fd` until `want` has arrived or the writer has gone.
std::string read_until(int fd, const std::string& want)
{
    std::string got;
    char buf[256];
    while (got.find(want) == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class LockDir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dial_tty = "/dev/ttyUSB0";
        lockfile.clear();
        retry = 6;
    }
    void TearDown() override { lockfile_remove(); }

    test_support::temp_dir tmp_{"lock_test"};
    std::string dir = tmp_.path();
    std::string path = dir + "/LCK..ttyUSB0";
};

} // namespace

TEST(Mbasename, DeviceNamePart)
{
    const std::string long_dev = "/dev/" + std::string(200, 'a');
    const struct {
        std::string path, want;
    } cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/serial/by-id/abc", "serial_by-id_abc"},
        {"ttyS0", "ttyS0"},
        {"/tmp/links/ttyS1", "ttyS1"},
        {"/dev", "dev"},
        {"/tmp/links/", ""}, // outside /dev/, a trailing slash leaves no name
        {"/dev/", ""},
        {long_dev, std::string(127, 'a')},
        {"/x/" + std::string(200, 'b'), std::string(127, 'b')},
        {"/dev/" + std::string(126, 'c') + "/d", std::string(126, 'c') + "_"}, // cut, then '_'
    };
    for (const auto& c : cases)
        EXPECT_EQ(mbasename(c.path), c.want) << c.path;
}

TEST(LockPath, NamePartUnderDirectoryCutTo127)
{
    EXPECT_EQ(lock_path("/var/lock", "/dev/ttyUSB0"), "/var/lock/LCK..ttyUSB0");
    EXPECT_EQ(lock_path("/var/lock", "/tmp/links/"), "/var/lock/LCK..");
    const std::string cut = lock_path("/var/lock", "/dev/" + std::string(200, 'x'));
    EXPECT_EQ(cut, "/var/lock/LCK.." + std::string(127 - 15, 'x'));
}

TEST(LockRecord, ZeroPaddedIdProgramWordAndEmptyUser)
{
    EXPECT_EQ(lock_record(123), "00123 portcall \n");
    EXPECT_EQ(lock_record(1234567), "1234567 portcall \n");
}

TEST(LockRecordPid, TextAndBinaryForms)
{
    const struct {
        std::string bytes;
        int want;
    } cases[] = {
        {"00123 portcall \n", 123},
        {"      4242\n", 4242}, // right-aligned in ten characters
        {binary_id(4242), 4242},
        {binary_id(-7), -7},
        {"123\n", 0x0a333231}, // four bytes are binary even when they hold text
        {"123", 123},
        {"12345", 12345},
        {"-12 x", -12},
        {"+7x", 7},
        {"0\n", 0},
        {"no number\n", -1},
        {"-\n", -1},
        {std::string("\0 12", 5), -1}, // text stops at a zero byte
        {"99999999999\n", INT_MAX},    // held at the end of the range, not wrapped
        {"-99999999999\n", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lock_record_pid(c.bytes), c.want) << c.bytes;
}

TEST_F(LockDir, FreeDeviceGetsRecordWithMode0644)
{
    const mode_t old_mask = umask(077);
    EXPECT_EQ(get_lock(dir), 1);
    umask(old_mask);
    EXPECT_EQ(lockfile, path);
    EXPECT_EQ(read_file(path), lock_record(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(lock_held());
    lockfile_remove();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LockDir, LiveOrUnusableLocksBlock)
{
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"no number", "portcall\n"},
        {"id 0", "0\n"},
        {"negative id", "-3\n"},
        {"live process", lock_record(getpid())},
        {"live process, binary", binary_id(getpid())},
    };
    for (const auto& c : cases) {
        write_file(path, c.bytes);
        for (const int attempts_left : {2, 1}) {
            retry = attempts_left;
            testing::internal::CaptureStderr();
            EXPECT_EQ(get_lock(dir), 0) << c.what;
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, attempts_left == 1 ? "Device /dev/ttyUSB0 is locked.\n" : "") << c.what;
        }
        EXPECT_EQ(read_file(path), c.bytes) << c.what;
        lockfile_remove(); // not this run's file: it stays
        EXPECT_TRUE(std::filesystem::exists(path)) << c.what;
    }
}

TEST_F(LockDir, AFileThatCannotBeReadCountsAsLocked)
{
    // A directory at the lock path is no lock record: the device is in use.
    std::filesystem::create_directory(path);
    EXPECT_EQ(get_lock(dir), 0);
    EXPECT_FALSE(lock_held());
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A symbolic link at the lock path is not followed: the device counts as locked, also when the
// link leads to a stale record (which stays as it is).
TEST_F(LockDir, LinkAtTheLockPathBlocksAndIsNotFollowed)
{
    const std::string target = dir + "/elsewhere";
    const std::string stale = lock_record(dead_pid());
    for (const std::string& to : {target, dir + "/missing"}) {
        write_file(target, stale);
        ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
        retry = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_lock(dir), 0) << to;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Device /dev/ttyUSB0 is locked.\n");
        EXPECT_TRUE(std::filesystem::is_symlink(path)) << to;
        EXPECT_EQ(read_file(target), stale);
        unlink(path.c_str());
    }
}

TEST_F(LockDir, RefusedCreateGoesOnWithoutLock)
{
    // A lock "directory" that is a plain file: it exists, but nothing can be created in it.
    const std::string not_dir = dir + "/file";
    write_file(not_dir, "");
    EXPECT_EQ(get_lock(not_dir), 1);
    EXPECT_FALSE(lock_held());
}

TEST_F(LockDir, StaleLockIsReplacedWithinTheAttempt)
{
    const pid_t dead = dead_pid();
    for (const std::string& bytes : {lock_record(dead), binary_id(dead), std::string("123\n")}) {
        write_file(path, bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_lock(dir), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lockfile is stale. Overriding it..\n");
        EXPECT_EQ(read_file(path), lock_record(getpid()));
        EXPECT_TRUE(lock_held());
        lockfile_remove();
    }
}

TEST_F(LockDir, ReleaseLeavesAFileThatReplacedOurs)
{
    ASSERT_EQ(get_lock(dir), 1);
    unlink(path.c_str());
    write_file(path, "99999 other\n");
    EXPECT_FALSE(lock_held());
    lockfile_remove();
    EXPECT_EQ(read_file(path), "99999 other\n");
}

// The stale file that an attempt found is replaced by another file during its pause, or is
// held (flock) by a run that is replacing it: the attempt must not remove what stands there now.
TEST_F(LockDir, StaleFileChangedDuringThePauseCountsAsLocked)
{
    const pid_t dead = dead_pid();
    const std::string stale = lock_record(dead);
    enum class meddle { replace_same_text, rewrite_other_dead_id, replace_under_flock };
    for (const meddle m :
         {meddle::replace_same_text, meddle::rewrite_other_dead_id, meddle::replace_under_flock}) {
        write_file(path, stale);
        const ino_t stale_ino = inode_of(path);
        int err[2], result[2];
        ASSERT_EQ(pipe(err), 0);
        ASSERT_EQ(pipe(result), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(err[1], STDERR_FILENO);
            const char r = static_cast<char>('0' + get_lock(dir));
            (void)!write(result[1], &r, 1);
            _exit(0);
        }
        close(err[1]);
        close(result[1]);
        // The notice comes right before the pause.
        ASSERT_NE(read_until(err[0], "Overriding").find("Overriding"), std::string::npos);
        std::string want_at_path = stale;
        if (m == meddle::replace_same_text) {
            unlink(path.c_str());
            write_file(path, stale);
        } else if (m == meddle::rewrite_other_dead_id) {
            want_at_path = lock_record(dead_pid());
            write_file(path, want_at_path);
        } else {
            const int held = open(path.c_str(), O_RDONLY);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
            sleep(2); // the attempt finds the flock taken after its pause, and does not wait
            unlink(path.c_str());
            want_at_path = "1 winner\n";
            write_file(path, want_at_path);
            close(held);
        }
        char r = 0;
        EXPECT_EQ(read(result[0], &r, 1), 1);
        EXPECT_EQ(r, '0') << static_cast<int>(m);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(read_file(path), want_at_path) << static_cast<int>(m);
        if (m != meddle::rewrite_other_dead_id) {
            EXPECT_NE(inode_of(path), stale_ino);
        }
        close(err[0]);
        close(result[0]);
        unlink(path.c_str());
    }
}

TEST_F(LockDir, OneOfManyRunsOverridesTheSameStaleLock)
{
    write_file(path, lock_record(dead_pid()));
    constexpr int runs = 8;
    int result[2], done[2];
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(done[1]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            const char r = static_cast<char>('0' + get_lock(dir));
            (void)!write(result[1], &r, 1);
            char byte;
            (void)!read(done[0], &byte, 1); // the winner stays alive until all have tried
            _exit(0);
        }
        children.push_back(child);
    }
    close(result[1]);
    close(done[0]);
    std::string results;
    char r;
    while (results.size() < runs && read(result[0], &r, 1) == 1)
        results += r;
    close(done[1]);
    for (const pid_t child : children)
        waitpid(child, nullptr, 0);
    close(result[0]);
    EXPECT_EQ(results.size(), std::size_t{runs});
    EXPECT_EQ(std::count(results.begin(), results.end(), '1'), 1) << results;
    // The file names one of the runs, the one that took it.
    const int owner = lock_record_pid(read_file(path));
    EXPECT_NE(std::find(children.begin(), children.end(), owner), children.end());
}

TEST_F(LockDir, UpdateRewritesOwnRecordInPlace)
{
    username = "a-longer-record"; // the new record is shorter: the rest must be cut off
    ASSERT_EQ(get_lock(dir), 1);
    username.clear();
    const ino_t ino = inode_of(path);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    if (child == 0) {
        const char r = static_cast<char>('0' + lockfile_update());
        (void)!write(result[1], &r, 1);
        _exit(0);
    }
    char r = 0;
    EXPECT_EQ(read(result[0], &r, 1), 1);
    waitpid(child, nullptr, 0);
    close(result[0]);
    close(result[1]);
    EXPECT_EQ(r, '1');
    EXPECT_EQ(read_file(path), lock_record(child));
    EXPECT_EQ(inode_of(path), ino);

    // A file that is not this run's is left alone.
    unlink(path.c_str());
    write_file(path, "1 other\n");
    EXPECT_EQ(lockfile_update(), 0);
    EXPECT_EQ(read_file(path), "1 other\n");
}

TEST_F(LockDir, MissingLockDirectoryEndsTheRun)
{
    const std::string missing = dir + "/missing";
    EXPECT_EXIT(have_lock_dir(missing), testing::ExitedWithCode(255),
                "^Lock directory " + missing + " does not exist\n$");
}
