// portcall: query a sensor board on a serial line (as `portcall`) or log it (as `meterd`).
#include "detach.hpp"
#include "exit_status.hpp"
#include "hold.hpp"
#include "line.hpp"
#include "lock.hpp"
#include "notify.hpp"
#include "output.hpp"
#include "path.hpp"
#include "publish.hpp"
#include "record.hpp"
#include "report.hpp"
#include "resolve.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "watch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

using namespace portcall;
using namespace common;

// Every end of the run after the options: puts the saved line settings back if the run's were
// set, lets go of the line, then removes the run's own lock file (in that order, so that a run
// waiting for the lock never finds the file gone while the line is still held), reports
// `last_words` if any, and ends with `status`, or by the stop signal that came. A line that hung
// up refuses its settings (EIO): that is the end of the line, not a failure. The line's
// descriptor closes as the process ends: closing it here would only wake the device's other
// end before the run is done.
[[noreturn]] void end_run(held_device& line, int status, const std::string& last_words = {})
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

void take_lock_or_end(held_device& line)
{
    if (!take_lock())
        end_run(line, exit_usage_or_failure);
}

// "Waiting for DEV: why", naming the node too when the device argument is an alias of it.
std::string waiting_message(const char* device, const std::string& path, const std::string& why)
{
    if (path == device)
        return message("Waiting for %s: %s\n", device, why.c_str());
    return message("Waiting for %s (%s): %s\n", device, path.c_str(), why.c_str());
}

// Opens the line at `path`. True when it is open; false with -r when the device is not there
// (or not to be had yet): the lock file is gone again and the run waits for it.
bool open_line_or_wait(held_device& line, const std::string& path, const char* device)
{
    line.path = path;
    line.fd = open_line(path);
    if (line.fd >= 0)
        return true;
    if (!opt.reconnect) {
        perror("bad terminal device, try another");
        end_run(line, exit_usage_or_failure);
    }
    report(LOG_WARNING, "%s", waiting_message(device, path, std::strerror(errno)).c_str());
    lockfile_remove();
    return false;
}

// The line for this run alone, tried as often as the lock file. Another program that holds it
// (or another spelling of the same device) makes the device locked.
void hold_line_or_end(held_device& line)
{
    for (int attempt = 1; !hold_line(line.fd); ++attempt) {
        if (errno != EWOULDBLOCK)
            return; // flock not to be had at all: the lock file alone guards the line
        if (attempt == lock_attempts || !pause_unless_stopped(std::chrono::seconds(1))) {
            // end_run lets go of the line by releasing its flock and leaves the descriptor to
            // the process's end. This run never got the flock (another program holds the
            // line), so the descriptor is all it holds: it goes now, before the lock file, in
            // the order end_run keeps. Closing early costs nothing here: the run has not
            // touched the line, and it ends right after.
            ::close(line.fd);
            line.fd = -1;
            end_run(line, exit_usage_or_failure,
                    stop_signal() ? std::string()
                                  : message("Device %s is locked.\n", dial_tty.c_str()));
        }
    }
}

// Saves the line settings found and puts the run's own in force.
void set_line_or_end(held_device& line)
{
    if (tcgetattr(line.fd, &line.old) < 0) {
        perror("Couldn't get term attributes");
        end_run(line, exit_usage_or_failure);
    }
    // From here on every end puts the saved settings back, also when setting the new failed.
    line.set = true;
    line.run = line_settings(line.old, opt.baud);
    if (!apply_line_settings(line.fd, line.run)) {
        perror("Couldn't set term attributes");
        end_run(line, exit_usage_or_failure);
    }
}

void send_words_or_end(held_device& line, char* const words[], int count)
{
    if (stop_signal())
        end_run(line, exit_usage_or_failure);
    if (!send_message(line.fd, build_message(words, count, opt.add_preamble))) {
        // "faild" is the program's own spelling; scripts match the message as it is.
        if (!stop_signal())
            perror("write faild");
        end_run(line, exit_usage_or_failure);
    }
}

// True in the background process, false when the run stays where it is (parent process 1).
bool detach_or_end(held_device& line)
{
    if (stop_signal())
        end_run(line, exit_ok);
    switch (detach(line.fd, publishing_descriptor())) {
    case detached::yes:
        return true;
    case detached::no:
        return false;
    case detached::failed:
        break;
    }
    end_run(line, exit_fork_failed);
}

// The end of a run whose reception is over: its status and its last message.
[[noreturn]] void end_reception(held_device& line, const reception& r, const char* device)
{
    line.hung_up = r.end == reception_end::hung_up;
    switch (r.end) {
    case reception_end::stopped:
        end_run(line, exit_ok);
    case reception_end::write_error:
        // A reader that went away (SIGPIPE is ignored) needs no message.
        end_run(line, exit_write_error,
                r.error == EPIPE
                    ? std::string()
                    : message("Couldn't write record line: %s\n", std::strerror(r.error)));
    default:
        break;
    }
    if ((opt.invokation & query_mode) && r.lines == 0)
        end_run(line, exit_no_record, message("No reply from %s\n", device));
    if (!(opt.invokation & logger_mode))
        end_run(line, exit_ok);
    switch (r.end) {
    case reception_end::timed_out:
        end_run(line, exit_no_record,
                message("No record from %s for %s s\n", device, opt.timeout_text.c_str()));
    case reception_end::quiet: {
        // Set on purpose with `stty min 0 time N`: VTIME in tenths of a second.
        const unsigned vtime = line.run.c_cc[VTIME];
        end_run(line, exit_no_record,
                message("No data from %s for %u.%u s (the line's VTIME)\n", device, vtime / 10,
                        vtime % 10));
    }
    case reception_end::hung_up:
        end_run(line, exit_ok, message("Line %s hung up\n", device));
    case reception_end::read_error:
        end_run(line, exit_ok,
                message("Couldn't read from %s: %s\n", device, std::strerror(r.error)));
    default:
        end_run(line, exit_ok);
    }
}

// What a logger tells its service manager (nothing without one): that it logs the line, and
// which node it has.
void notify_logging(const held_device& line, const char* device)
{
    if (!(opt.invokation & logger_mode))
        return;
    std::string status = "READY=1\nSTATUS=logging " + line.path;
    if (line.path != device)
        status += std::string(" (alias ") + device + ")";
    notify_service(status);
}

// The local time of `t` as "YYYY-MM-DD HH:MM:SS", for messages.
std::string local_time_text(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// A state of the device other than "missing" is said once it has lasted this long: the group
// that udev gives a new node, a probe of the port by another program, take a moment.
constexpr std::chrono::seconds waiting_said_after{2};

// -r: waits until the device argument resolves again (an alias follows its adapter to another
// node) to a node that can be locked, opened and set, and takes it. Wakes when a node appears
// or changes where the device will show up, and looks again every device_backstop in any case.
// A stop signal ends the run at once; SIGHUP with -f reopens the output file meanwhile.
// The return is said with how long the line was away, unless `quiet_if_at_once` and the first
// attempt took the device (the reopen of a silent line).
void wait_for_device_or_end(held_device& line, record_writer& out, const char* device,
                            bool quiet_if_at_once = false)
{
    using clock = std::chrono::steady_clock;
    const auto since = clock::now();
    const std::time_t since_wall = std::time(nullptr);
    held_signals held;
    node_watch watch;
    device_state last = device_state::missing;
    auto last_since = since;
    bool said = false;
    for (bool first = true;; first = false) {
        out.reopen_if_asked();
        const std::string path = device_path(device, hwalias::lookup(device));
        watch.watch_around(device);
        watch.watch_around(path);
        const attempt a = take_device(line, path, opt.baud);
        if (a.state == device_state::ready) {
            if (first && quiet_if_at_once)
                return;
            break;
        }
        if (first) {
            notify_service("READY=1\nSTATUS=waiting for " + std::string(device) + " since " +
                           local_time_text(since_wall));
            publish_line_state(false); // -a: "offline" while the line is away
        }
        const auto now = clock::now();
        if (a.state != last) {
            last = a.state;
            last_since = now;
            said = false;
        } else if (!said && last != device_state::missing &&
                   now - last_since >= waiting_said_after) {
            said = true;
            const std::string why = last == device_state::locked
                                        ? std::string("locked by another program")
                                        : std::string(std::strerror(a.error));
            report(LOG_WARNING, "%s", waiting_message(device, path, why).c_str());
        }
        switch (watch.wait(device_backstop, held)) {
        case node_watch::woke::stopped:
            end_run(line, exit_ok);
        case node_watch::woke::change:
        case node_watch::woke::timeout:
        case node_watch::woke::again:
            break;
        }
    }
    publish_line_state(true);
    const double away = std::chrono::duration<double>(clock::now() - since).count();
    if (line.path == device)
        report(LOG_NOTICE, "Line %s back after %.1f s\n", device, away);
    else
        report(LOG_NOTICE, "Line %s back after %.1f s, as %s\n", device, away, line.path.c_str());
}

// The reception, for as long as the run lasts. With -r a line that hangs up, or stays silent
// for the time of -t, is let go and waited for, and the reception goes on into the same output;
// every other end of a reception ends the run.
[[noreturn]] void receive_or_follow(held_device& line, record_writer& out, const char* device,
                                    bool here)
{
    bool silent = false; // -r -t: the reopen of a silent line was said, and no record came since
    if (!here)
        wait_for_device_or_end(line, out, device);
    for (;;) {
        notify_logging(line, device);
        const reception r = receive_records(line.fd, out, opt, quiet_limit(line.run));
        if (r.lines > 0)
            silent = false;
        if (!opt.reconnect ||
            (r.end != reception_end::hung_up && r.end != reception_end::timed_out))
            end_reception(line, r, device);
        if (r.end == reception_end::hung_up) {
            line.hung_up = true;
            report(LOG_WARNING, "Line %s hung up, waiting for it\n", device);
        } else if (!silent) {
            silent = true;
            report(LOG_WARNING, "No record from %s for %s s, opening it again\n", device,
                   opt.timeout_text.c_str());
        }
        let_go(line);
        wait_for_device_or_end(line, out, device, r.end == reception_end::timed_out);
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
    held_device line;
    dial_tty = resolve_device(argv[device]);
    take_lock_or_end(line);
    // With -r a device that is not there yet is waited for, after the detach.
    const bool here = open_line_or_wait(line, dial_tty, argv[device]);
    if (here) {
        hold_line_or_end(line);
        set_line_or_end(line);
    }
    if (opt.invokation & query_mode)
        send_words_or_end(line, argv + device + 1, argc - device - 1);
    // -m: the board's buffer is checked once the line is this run's (the lock keeps every
    // other run away from it), and before the detach, so that what is wrong is seen.
    const std::optional<publish_plan> broker =
        opt.broker ? plan_publishing(opt, argv[device]) : std::nullopt;
    // A detached run keeps going through write errors and reports to syslog: nobody would see
    // its standard error.
    const bool detached = opt.background && detach_or_end(line);
    // Syslog shows the run under the program name it was started by.
    if (detached)
        report_to_syslog(std::string(common::last_component(argv[0])));
    // The sender's thread is made here, in the process that receives.
    if (broker) {
        publish_line_state(here);
        start_publishing(*broker);
    }
    record_writer out(STDOUT_FILENO, opt, !detached);
    receive_or_follow(line, out, argv[device], here);
}
