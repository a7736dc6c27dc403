// portcall: query a sensor board on a serial line (as `portcall`) or log it (as `meterd`).
#include "detach.hpp"
#include "exit_status.hpp"
#include "line.hpp"
#include "lock.hpp"
#include "output.hpp"
#include "path.hpp"
#include "publish.hpp"
#include "record.hpp"
#include "resolve.hpp"
#include "settings.hpp"
#include "signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

using namespace portcall;
using namespace common;

// What the run holds, for the step that ends it.
struct held_line {
    int fd = -1;          // the serial line, once open
    termios old{};        // its settings as found
    termios run{};        // the run's own settings
    bool set = false;     // whether the run's own settings were put in force
    bool hung_up = false; // the line hung up: its settings cannot be put back, nor need to be
} line;

// Every end of the run after the options: puts the saved line settings back if the run's were
// set, lets go of the line, then removes the run's own lock file (in that order, so that a run
// waiting for the lock never finds the file gone while the line is still held), reports
// `last_words` if any, and ends with `status`, or by the stop signal that came. A line that hung
// up refuses its settings (EIO): that is the end of the line, not a failure. The line's
// descriptor closes as the process ends: closing it here would only wake the device's other
// end before the run is done.
[[noreturn]] void end_run(int status, const std::string& last_words = {})
{
    // -m: the broker's acknowledgements first, before the lock goes: the next run takes over the
    // same buffer.
    finish_publishing(std::chrono::seconds(5));
    if (line.set && !restore_line_settings(line.fd, line.old) && !line.hung_up) {
        report(LOG_ERR, "Couldn't restore term attributes: %s\n", std::strerror(errno));
        status = exit_usage_or_failure;
    }
    if (line.fd >= 0)
        release_line(line.fd);
    lockfile_remove();
    if (!last_words.empty())
        report(LOG_ERR, "%s", last_words.c_str());
    if (const int sig = stop_signal())
        end_by_signal(sig);
    std::exit(status);
}

// Mode from the program name, then the options into `opt`; usage, help and version texts end
// the program. Returns the index of the device argument.
int select_mode_and_scan_or_exit(int argc, char* argv[])
{
    const settings defaults = mode_defaults(argv[0]);
    if (argc == 1)
        usage(defaults.invokation);
    const scan_result r = scan_options(defaults, argc, argv);
    switch (r.what) {
    case command::run:
        break;
    case command::usage:
        usage(defaults.invokation);
    case command::help:
        help(defaults.invokation);
    case command::version:
        version(defaults.invokation);
    }
    opt = r.set;
    return r.device;
}

void take_lock_or_end()
{
    if (!take_lock())
        end_run(exit_usage_or_failure);
}

int open_line_or_end(const std::string& path)
{
    const int fd = open_line(path);
    if (fd < 0) {
        perror("bad terminal device, try another");
        end_run(exit_usage_or_failure);
    }
    return fd;
}

// The line for this run alone, tried as often as the lock file. Another program that holds it
// (or another spelling of the same device) makes the device locked.
void hold_line_or_end(int fd)
{
    for (int attempt = 1; !hold_line(fd); ++attempt) {
        if (errno != EWOULDBLOCK)
            return; // flock not to be had at all: the lock file alone guards the line
        if (attempt == lock_attempts || !pause_unless_stopped(std::chrono::seconds(1))) {
            // end_run lets go of the line by releasing its flock and leaves the descriptor to
            // the process's end. This run never got the flock (another program holds the
            // line), so the descriptor is all it holds: it goes now, before the lock file, in
            // the order end_run keeps. Closing early costs nothing here: the run has not
            // touched the line, and it ends right after.
            ::close(fd);
            line.fd = -1;
            end_run(exit_usage_or_failure,
                    stop_signal() ? std::string()
                                  : message("Device %s is locked.\n", dial_tty.c_str()));
        }
    }
}

// Saves the line settings found and puts the run's own in force.
void set_line_or_end(int fd)
{
    if (tcgetattr(fd, &line.old) < 0) {
        perror("Couldn't get term attributes");
        end_run(exit_usage_or_failure);
    }
    // From here on every end puts the saved settings back, also when setting the new failed.
    line.set = true;
    line.run = line_settings(line.old, opt.baud);
    if (!apply_line_settings(fd, line.run)) {
        perror("Couldn't set term attributes");
        end_run(exit_usage_or_failure);
    }
}

void send_words_or_end(int fd, char* const words[], int count)
{
    if (stop_signal())
        end_run(exit_usage_or_failure);
    if (!send_message(fd, build_message(words, count, opt.add_preamble))) {
        // "faild" is the program's own spelling; scripts match the message as it is.
        if (!stop_signal())
            perror("write faild");
        end_run(exit_usage_or_failure);
    }
}

// True in the background process, false when the run stays where it is (parent process 1).
bool detach_or_end(int fd)
{
    if (stop_signal())
        end_run(exit_ok);
    switch (detach(fd)) {
    case detached::yes:
        return true;
    case detached::no:
        return false;
    case detached::failed:
        break;
    }
    end_run(exit_fork_failed);
}

// The end of a run whose reception is over: its status and its last message.
[[noreturn]] void end_reception(const reception& r, const char* device)
{
    line.hung_up = r.end == reception_end::hung_up;
    switch (r.end) {
    case reception_end::stopped:
        end_run(exit_ok);
    case reception_end::write_error:
        // A reader that went away (SIGPIPE is ignored) needs no message.
        end_run(exit_write_error, r.error == EPIPE ? std::string()
                                                   : message("Couldn't write record line: %s\n",
                                                             std::strerror(r.error)));
    default:
        break;
    }
    if ((opt.invokation & query_mode) && r.lines == 0)
        end_run(exit_no_record, message("No reply from %s\n", device));
    if (!(opt.invokation & logger_mode))
        end_run(exit_ok);
    switch (r.end) {
    case reception_end::timed_out:
        end_run(exit_no_record,
                message("No record from %s for %s s\n", device, opt.timeout_text.c_str()));
    case reception_end::quiet: {
        // Set on purpose with `stty min 0 time N`: VTIME in tenths of a second.
        const unsigned vtime = line.run.c_cc[VTIME];
        end_run(exit_no_record, message("No data from %s for %u.%u s (the line's VTIME)\n", device,
                                        vtime / 10, vtime % 10));
    }
    case reception_end::hung_up:
        end_run(exit_ok, message("Line %s hung up\n", device));
    case reception_end::read_error:
        end_run(exit_ok, message("Couldn't read from %s: %s\n", device, std::strerror(r.error)));
    default:
        end_run(exit_ok);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const int device = select_mode_and_scan_or_exit(argc, argv);
    const bool rotates = (opt.invokation & logger_mode) && opt.filename;
    install_signal_handlers(rotates);
    if (opt.filename)
        open_output_file_or_exit(*opt.filename, rotates);
    dial_tty = resolve_device(argv[device]);
    take_lock_or_end();
    line.fd = open_line_or_end(dial_tty);
    hold_line_or_end(line.fd);
    set_line_or_end(line.fd);
    if (opt.invokation & query_mode)
        send_words_or_end(line.fd, argv + device + 1, argc - device - 1);
    // -m: the board's buffer is checked once the line is this run's (the lock keeps every
    // other run away from it), and before the detach, so that what is wrong is seen.
    const std::optional<publish_plan> broker =
        opt.broker ? plan_publishing(*opt.broker, opt.credentials_file, opt.ca_file, opt.buffer_dir,
                                     argv[device])
                   : std::nullopt;
    // A detached run keeps going through write errors and reports to syslog: nobody would see
    // its standard error.
    const bool detached = opt.background && detach_or_end(line.fd);
    // Syslog shows the run under the program name it was started by.
    if (detached)
        report_to_syslog(std::string(common::last_component(argv[0])));
    // The sender's thread is made here, in the process that receives.
    if (broker)
        start_publishing(*broker);
    end_reception(receive_records(line.fd, STDOUT_FILENO, opt, !detached, quiet_limit(line.run)),
                  argv[device]);
}
