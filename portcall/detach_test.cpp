// The output file as a descriptor, and the process that goes on after the detach.
#include "detach.hpp"

#include "lock.hpp"
#include "output.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace portcall;
using test_support::read_file;

namespace {

// Reads until end of file, or a read error, which ends the loop the same way. On a pipe the end
// comes only when every write end is closed, so the caller must close its own first or this waits
// forever.
std::string read_all(int fd)
{
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// The member order counts: `dir` is initialised from `tmp_`, so `tmp_` has to be declared first.
class DetachDir : public ::testing::Test {
  protected:
    test_support::temp_dir tmp_{"detach_test"};
    std::string dir = tmp_.path();
};

} // namespace

TEST_F(DetachDir, OutputFileIsAppendedAndCreated0644UnderTheUmask)
{
    const std::string name = dir + "/data";
    std::ofstream{name} << "old\n";
    // Only the number matters here: open_output() puts the file behind this descriptor in place of
    // /dev/null, which the write below then shows.
    const int target = open("/dev/null", O_WRONLY);
    ASSERT_EQ(open_output(name, target), 0);
    EXPECT_EQ(write(target, "new\n", 4), 4);
    EXPECT_EQ(read_file(name), "old\nnew\n");

    // A creation mode of 0644 loses nothing to 022, while 077 clears the group and other bits:
    // 0644 & ~077 = 0600.
    for (const auto& [mask, want] : {std::pair{mode_t{022}, 0644u}, {mode_t{077}, 0600u}}) {
        // Each mask needs a name of its own, since the umask counts only when a file is created.
        // The mask is printed in decimal: created18 and created63.
        const std::string created = dir + "/created" + std::to_string(mask);
        // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
        // test.
        const mode_t old_mask = umask(mask);
        EXPECT_EQ(open_output(created, target), 0);
        umask(old_mask);
        struct stat st {};
        ASSERT_EQ(stat(created.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, want);
    }
    close(target);
}

TEST_F(DetachDir, OutputFileOpenedOnItsOwnTargetStaysOpen)
{
    // Started with the target closed, the open itself returns the target's number.
    const int target = open("/dev/null", O_WRONLY);
    close(target);
    ASSERT_EQ(open_output(dir + "/data", target), 0);
    // Had open_output() duplicated the descriptor onto itself and then closed the source, the
    // target would be gone and this write would fail.
    EXPECT_EQ(write(target, "x", 1), 1);
    EXPECT_EQ(read_file(dir + "/data"), "x");
    close(target);
}

TEST_F(DetachDir, OutputFileThatCannotBeOpenedEndsTheRun)
{
    const int target = open("/dev/null", O_WRONLY);
    EXPECT_EQ(open_output(dir + "/no/such/dir", target), -1);
    // F_GETFD fails on a closed descriptor, so this shows that a failed open leaves the old target
    // open.
    EXPECT_NE(fcntl(target, F_GETFD), -1);
    close(target);
    EXPECT_EXIT(open_output_file_or_exit("", false), testing::ExitedWithCode(2),
                "^Failed to open ''\n$");
}

// Symbolic links of this user at the name are followed, link by link, with relative texts taken
// from the directory of each link; a dangling one gets its file created where it points.
TEST_F(DetachDir, OwnLinksAtTheOutputFileNameAreFollowed)
{
    std::filesystem::create_directory(dir + "/sub");
    // The first link of each case is the name opened, and no target exists beforehand. In the
    // second case "../sub/real2" is taken from sub/ and gives sub/real2; taken from `dir` it would
    // point outside the test directory.
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> links; // name, link text
        const char* lands_in;
    } cases[] = {
        {"relative link", {{"data1", "real1"}}, "real1"},
        {"link to a link in another directory",
         {{"data2", "sub/hop"}, {"sub/hop", "../sub/real2"}},
         "sub/real2"},
        {"dangling link", {{"data3", "sub/new3"}}, "sub/new3"},
    };
    const int target = open("/dev/null", O_WRONLY);
    for (const auto& c : cases) {
        for (const auto& [name, text] : c.links)
            std::filesystem::create_symlink(text, dir + "/" + name);
        ASSERT_EQ(open_output(dir + "/" + c.links.front().first, target), 0) << c.what;
        EXPECT_EQ(write(target, "x\n", 2), 2);
        EXPECT_EQ(read_file(dir + "/" + c.lands_in), "x\n") << c.what;
    }
    close(target);
}

// Runs detach() in a child with the serial line (a pipe's write end) on descriptor `line_at`
// (-1: where pipe() put it) and standard output on a file or closed. The background process
// describes itself on the line.
TEST_F(DetachDir, BackgroundProcessKeepsLineAndOutputAndDropsTheRest)
{
    const struct {
        const char* what;
        int line_at;
        bool stdout_open;
        const char* want; // descriptors 0, 1, 2, the line's, an extra one
    } cases[] = {
        {"plain", -1, true, "0=null 1=out 2=null line=line extra=closed"},
        {"line on descriptor 0", 0, true, "0=line 1=out 2=null line=line extra=closed"},
        {"standard output closed", -1, false, "0=null 1=null 2=null line=line extra=closed"},
    };
    // get_lock() builds the lock file's name from this, here LCK..ttyUSB0 in `dir`; the device
    // itself is never opened.
    dial_tty = "/dev/ttyUSB0";
    const std::string out = dir + "/out";
    std::ofstream{out} << "";

    for (const auto& c : cases) {
        lockfile_remove();
        // Taken before the fork, so that the child inherits the ownership data with which the
        // record can be updated to the background process's id.
        ASSERT_EQ(get_lock(dir), 1) << c.what;
        int line[2];
        ASSERT_EQ(pipe(line), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(line[0]);
            int fd = line[1];
            if (c.line_at >= 0) {
                dup2(fd, c.line_at);
                close(fd);
                fd = c.line_at;
            }
            // Opened before standard output is closed: the lowest free number is handed out, so
            // afterwards this could land on descriptor 1.
            const int extra = open("/dev/null", O_RDONLY);
            if (c.stdout_open)
                open_output(out, STDOUT_FILENO);
            else
                close(STDOUT_FILENO);
            // Only the background process gets past this; the started one ends inside detach()
            // with status 0. Status 3 makes the parent's check fail.
            if (detach(fd) != detached::yes)
                _exit(3);
            struct stat line_st {
            }, out_st{}, null_st{};
            fstat(fd, &line_st);
            stat(out.c_str(), &out_st);
            stat("/dev/null", &null_st);
            std::ostringstream r;
            auto describe = [&](int n) {
                struct stat st {};
                if (fstat(n, &st) < 0)
                    return "closed";
                if (same_file(st, line_st))
                    return "line";
                if (same_file(st, out_st))
                    return "out";
                return same_file(st, null_st) ? "null" : "other";
            };
            r << "0=" << describe(0) << " 1=" << describe(1) << " 2=" << describe(2)
              << " line=" << describe(fd) << " extra=" << describe(extra) << "\n";
            // The umask can be read only by setting it; the process ends right after, so it is not
            // put back.
            const mode_t mask = umask(0);
            char cwd[PATH_MAX] = "";
            // std::oct stays in force for what follows it, so the ids before it are decimal and
            // 027 is printed as 27.
            r << "pid=" << getpid() << " sid=" << getsid(0) << " umask=" << std::oct << mask
              << " cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
            const std::string s = r.str();
            (void)!write(fd, s.data(), s.size());
            _exit(0);
        }
        // Without this the parent's own write end would keep read_all() from ever seeing the end
        // of the pipe.
        close(line[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // When the caller sees the status, the record already names the background process.
        const int recorded = std::stoi(read_file(lockfile));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        const std::string report = read_all(line[0]);
        close(line[0]);

        std::istringstream lines{report};
        std::string fds, proc;
        std::getline(lines, fds);
        std::getline(lines, proc);
        EXPECT_EQ(fds, c.want) << c.what;
        // The record pads the id to five digits (00123); going through the number drops the zeros,
        // as getpid() prints none. Process id and session id are equal because the process leads
        // its own session.
        const std::string pid = std::to_string(recorded);
        EXPECT_EQ(proc, "pid=" + pid + " sid=" + pid + " umask=27 cwd=/") << c.what;
        EXPECT_NE(recorded, child) << c.what;
        // Comparing the whole record also catches bytes left over from a longer earlier one.
        EXPECT_EQ(read_file(lockfile), lock_record(recorded)) << c.what;
        // lockfile_remove() would leave it: the record no longer matches the one this process
        // wrote. The next get_lock() would then find an existing file.
        unlink(lockfile.c_str()); // the background process's file now
    }
}

TEST_F(DetachDir, CloseAllButKeepsOnlyTheGivenDescriptors)
{
    // A child, because the call would close the test runner's own descriptors too.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open("/dev/null", O_RDONLY);
        // One number below the kept 70 and one far above it, so that the gaps on both sides must
        // be closed.
        for (const int n : {5, 70, 900})
            dup2(fd, n);
        // Neither sorted nor free of unused entries: -1 must be skipped and 1 kept although it
        // comes after 70.
        const int keep[] = {70, -1, STDOUT_FILENO};
        close_all_but(keep, 3);
        std::string open_fds;
        for (int n = 0; n < 1024; ++n)
            if (fcntl(n, F_GETFD) >= 0)
                open_fds += std::to_string(n) + " ";
        // The exit status carries the result, as a failed expectation in the child would not reach
        // the parent.
        _exit(open_fds == "1 70 " ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// After the detach the run is in "/" under umask 027; a reopen for log rotation still creates
// the file where the relative name pointed at the start, with the mode the start umask gives.
TEST_F(DetachDir, ReopenedOutputFileIsTheOneTheNameMeantAtTheStart)
{
    // Working directory, umask and standard output are changed for the whole process, hence a
    // child.
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) < 0)
            _exit(2);
        umask(0);
        open_output_file_or_exit("data", true);
        (void)!write(STDOUT_FILENO, "before\n", 7);
        if (chdir("/") < 0)
            _exit(2);
        umask(027);
        // The open descriptor follows the file, not its name, so until the reopen output would
        // still go to data.1.
        std::filesystem::rename(dir + "/data", dir + "/data.1");
        if (!reopen_output_file())
            _exit(1);
        (void)!write(STDOUT_FILENO, "after\n", 6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir + "/data.1"), "before\n");
    EXPECT_EQ(read_file(dir + "/data"), "after\n");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/data").c_str(), &st), 0);
    // Under the start umask 0 the mode stays 0644; under the later 027 it would be 0644 & ~027 =
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}
