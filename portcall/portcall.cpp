// portcall: query a sensor board on a serial line (as `portcall`) or log it (as `meterd`).
#include "detach.hpp"
#include "exit_status.hpp"
#include "line.hpp"
#include "lock.hpp"
#include "record.hpp"
#include "resolve.hpp"
#include "settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <termios.h>
#include <unistd.h>

namespace {

using namespace portcall;

// Mode from the program name, then the options into `opt`; the usage text for an incomplete
// command line. Returns the index of the device argument.
int select_mode_and_scan(int argc, char* argv[])
{
    const settings defaults = mode_defaults(argv[0]);
    if (argc == 1)
        usage(defaults.invokation);
    const scan_result r = scan_options(defaults, argc, argv);
    if (r.device == 0)
        usage(defaults.invokation);
    opt = r.set;
    return r.device;
}

int open_device(const std::string& path)
{
    const int fd = open_line(path);
    if (fd < 0) {
        perror("bad terminal device, try another");
        std::exit(common::exit_usage_or_failure);
    }
    return fd;
}

// After the new settings are in force, a failure puts the saved ones back before ending.
[[noreturn]] void fail_restore(int fd, const termios& old)
{
    if (!restore_line_settings(fd, old))
        perror("Couldn't restore term attributes");
    std::exit(common::exit_usage_or_failure);
}

// Saves the line settings found and puts the run's own in force. Returns the saved ones.
termios set_line(int fd)
{
    termios old{};
    if (tcgetattr(fd, &old) < 0) {
        perror("Couldn't get term attributes");
        std::exit(common::exit_usage_or_failure);
    }
    if (!apply_line_settings(fd, line_settings(old, opt.baud))) {
        perror("Couldn't set term attributes");
        fail_restore(fd, old);
    }
    return old;
}

void send_words(int fd, const termios& old, char* const words[], int count)
{
    if (!send_message(fd, build_message(words, count, opt.add_preamble))) {
        perror("write faild");
        fail_restore(fd, old);
    }
}

void restore_line(int fd, const termios& old)
{
    if (!restore_line_settings(fd, old)) {
        perror("Couldn't restore term attributes");
        std::exit(common::exit_usage_or_failure);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const int device = select_mode_and_scan(argc, argv);
    if (opt.filename)
        open_output_file(*opt.filename);
    dial_tty = resolve_device(argv[device]);
    take_lock();
    const int fd = open_device(dial_tty);
    const termios old = set_line(fd);
    if (opt.invokation & query_mode)
        send_words(fd, old, argv + device + 1, argc - device - 1);
    // A detached run keeps going through write errors: nobody would see them.
    const bool detached = opt.background && detach(fd);
    if (!receive_records(fd, STDOUT_FILENO, !detached)) {
        perror("Couldn't write record line");
        restore_line(fd, old);
        lockfile_remove();
        return common::exit_write_error;
    }
    restore_line(fd, old);
    lockfile_remove();
    return common::exit_ok;
}
