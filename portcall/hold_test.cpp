// Taking the device again while waiting for it: what each attempt finds, and that nothing taken
// stays behind when it is not the device the run can log; in a temporary lock directory.
#include "hold.hpp"

#include "files.hpp"
#include "line.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

using namespace portcall;
using namespace test_support;

namespace {

// A pseudo-terminal whose other end (`path`) stands in for the adapter's node.
struct pty {
    int board = -1;
    std::string path;
    pty()
    {
        board = posix_openpt(O_RDWR | O_NOCTTY);
        if (board >= 0 && grantpt(board) == 0 && unlockpt(board) == 0)
            path = ptsname(board);
    }
    ~pty()
    {
        if (board >= 0)
            ::close(board);
    }
};

termios settings_at(const std::string& path)
{
    termios t{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    tcgetattr(fd, &t);
    ::close(fd);
    return t;
}

} // namespace

TEST(DeviceState, OpenErrorsThatMeanGoneOrNotYet)
{
    for (const int gone : {ENOENT, ENOTDIR, ENXIO, ENODEV, EIO})
        EXPECT_EQ(state_of_open_error(gone), device_state::missing) << gone;
    for (const int not_yet : {EACCES, EPERM, EBUSY, EAGAIN})
        EXPECT_EQ(state_of_open_error(not_yet), device_state::unopenable) << not_yet;
}

// What an attempt finds at a path: nothing there, something that cannot be opened as a line,
// no terminal, a line another program holds (by its lock file or its flock); none of them keeps
// a lock file or a descriptor. A line that is free is taken whole, and let go whole.
TEST(TakeDevice, EachStateAndNothingLeftBehind)
{
    temp_dir dir("portcall-hold");
    const std::string locks = dir.path() + "/lock";
    std::filesystem::create_directory(locks);
    const std::string plain = dir.path() + "/file";
    write_file(plain, "not a line\n");
    pty held_by_flock, held_by_lock_file, free_line;
    const int other = ::open(held_by_flock.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    // The lock file of a live process (this test's parent) for the second line.
    dial_tty = held_by_lock_file.path;
    write_file(lock_path(locks, held_by_lock_file.path), std::to_string(getppid()) + " other\n");
    const struct {
        const char* what;
        std::string path;
        device_state want;
        int error;
        std::size_t lock_files; // afterwards
    } cases[] = {
        {"no node", dir.path() + "/ttyUSB9", device_state::missing, ENOENT, 1},
        {"a directory", dir.path(), device_state::unopenable, EISDIR, 1},
        {"no terminal", plain, device_state::not_a_line, ENOTTY, 1},
        {"flocked by another open", held_by_flock.path, device_state::locked, 0, 1},
        {"a live process's lock file", held_by_lock_file.path, device_state::locked, 0, 1},
    };
    for (const auto& c : cases) {
        held_device d;
        const attempt a = take_device(d, c.path, B9600, locks);
        EXPECT_EQ(a.state, c.want) << c.what;
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(d.fd, -1) << c.what;
        EXPECT_FALSE(d.set) << c.what;
        EXPECT_EQ(entries(locks).size(), c.lock_files) << c.what;
    }
    ::close(other);

    const termios found = settings_at(free_line.path);
    held_device d;
    ASSERT_EQ(take_device(d, free_line.path, B9600, locks).state, device_state::ready);
    EXPECT_GE(d.fd, 0);
    EXPECT_TRUE(d.set);
    EXPECT_EQ(d.path, free_line.path);
    EXPECT_EQ(read_file(lock_path(locks, free_line.path)), lock_record(getpid()));
    const int again = ::open(free_line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), -1);
    ::close(again);
    const termios in_force = settings_at(free_line.path);
    EXPECT_EQ(cfgetispeed(&in_force), B9600);
    EXPECT_EQ(in_force.c_lflag, 0u);

    EXPECT_TRUE(let_go(d));
    EXPECT_EQ(d.fd, -1);
    EXPECT_FALSE(std::filesystem::exists(lock_path(locks, free_line.path)));
    const termios back = settings_at(free_line.path);
    EXPECT_EQ(cfgetispeed(&back), cfgetispeed(&found));
    EXPECT_EQ(back.c_iflag, found.c_iflag);
}
