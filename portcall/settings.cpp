// Mode selection from the program name, option scanning and the usage and help texts.
#include "settings.hpp"

#include "exit_status.hpp"
#include "path.hpp"
#include "publish.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace portcall {
namespace {

struct speed_option {
    const char* text;
    speed_t code;
};

constexpr speed_option speed_options[] = {
    {"-300", B300},     {"-600", B600},       {"-1200", B1200},     {"-2400", B2400},
    {"-4800", B4800},   {"-9600", B9600},     {"-19200", B19200},   {"-38400", B38400},
    {"-57600", B57600}, {"-115200", B115200}, {"-230400", B230400},
};

// -tSECONDS is held to this many seconds (about 31 years): no wait of a run is longer, and the
// deadline it gives stays far inside the clock's range.
constexpr long long seconds_max = 999'999'999;

// Applies one option argument; false when it is none of the options.
bool apply_option(std::string_view arg, scan_result& r)
{
    for (const auto& s : speed_options) {
        if (arg == s.text) {
            r.set.baud = s.code;
            return true;
        }
    }
    const struct {
        const char* text;
        bool settings::*flag;
    } flags[] = {
        {"-loop", &settings::loop},
        {"-date", &settings::date},
        {"-utime", &settings::utime},
        {"-utc", &settings::utc},
        {"-preamble", &settings::add_preamble},
        {"-b", &settings::background},
    };
    for (const auto& f : flags) {
        if (arg == f.text) {
            r.set.*f.flag = true;
            return true;
        }
    }
    if (arg.starts_with("-f")) {
        r.set.filename = std::string(arg.substr(2));
        return true;
    }
    // Publishing: the broker's URL, the file with its user name and password, the CA file of
    // mqtts://, the buffer's directory. Each value joined to its option, like -f.
    if (arg.starts_with("-m")) {
        if (!parse_broker_url(arg.substr(2)))
            return false;
        r.set.broker = std::string(arg.substr(2));
        return true;
    }
    const struct {
        const char* text;
        std::optional<std::string> settings::*value;
    } paths[] = {
        {"-k", &settings::credentials_file},
        {"-c", &settings::ca_file},
        {"-q", &settings::buffer_dir},
    };
    for (const auto& p : paths) {
        if (arg.starts_with(p.text) && arg.size() > 2) {
            r.set.*p.value = std::string(arg.substr(2));
            return true;
        }
    }
    if (arg.starts_with("-t")) {
        const auto seconds = parse_seconds(arg.substr(2));
        if (!seconds)
            return false;
        r.set.timeout_text = arg.substr(2);
        r.set.timeout = *seconds;
        return true;
    }
    return false;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

settings mode_defaults(const char* argv0)
{
    settings s;
    const std::string_view name = common::last_component(argv0 ? argv0 : "");
    if (name == "portcall") {
        s.invokation = query_mode;
        s.baud = B9600;
    } else if (name == "meterd") {
        s.invokation = logger_mode;
        s.baud = B38400;
        s.background = s.loop = s.date = s.utime = true;
    }
    return s;
}

scan_result scan_options(settings set, int argc, const char* const argv[])
{
    scan_result r{std::move(set), command::usage, 0};
    bool help = false, version = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help")
            help = true;
        else if (arg == "--version")
            version = true;
        else if (!apply_option(arg, r))
            return r;
    }
    if (help)
        r.what = command::help;
    else if (version)
        r.what = command::version;
    else if (i < argc) {
        r.what = command::run;
        r.device = i;
    }
    // Otherwise options only, no device argument: the command line is incomplete.
    return r;
}

std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text)
{
    std::size_t i = 0;
    long long whole = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        whole = std::min(whole * 10 + (text[i] - '0'), seconds_max + 1);
    if (i == 0)
        return std::nullopt;
    long long nanos = 0, scale = 100'000'000;
    bool fraction_nonzero = false;
    if (i < text.size() && text[i] == '.') {
        const std::size_t first = ++i;
        for (; i < text.size() && is_digit(text[i]); ++i, scale /= 10) {
            nanos += (text[i] - '0') * scale;
            fraction_nonzero = fraction_nonzero || text[i] != '0';
        }
        if (i == first)
            return std::nullopt;
    }
    if (i != text.size() || (whole == 0 && !fraction_nonzero))
        return std::nullopt;
    if (whole > seconds_max)
        return std::chrono::seconds(seconds_max);
    // A fraction finer than a nanosecond still asks for a wait: the shortest there is.
    if (whole == 0 && nanos == 0)
        nanos = 1;
    return std::chrono::seconds(whole) + std::chrono::nanoseconds(nanos);
}

// "reeds" is the program's own spelling, kept byte for byte like the rest of the text: scripts
// and the documentation quote it. Do not correct it.
const char usage_portcall_text[] =
    "\nportcall sends a string to terminal/USB and reads the response\n"
    "Version " PORTCALL_VERSION " 120521\n\n"
    "portcall [-BAUDRATE] [-loop] [-date] [-utc] DEV string\n"
    " -loop forces repeatable reeds\n"
    " -date print cur. date/time on each line\n"
    " -utime time in unix format\n"
    " -utc time in UTC\n"
    " -b run in background\n"
    " -fFILENAME redirect output to FILENAME\n"
    " Valid baudrates 4800, 9600 (Default), 19200, 38400 bps\n"
    " Example: portcall -38400  /dev/ttyUSB0 q1\n\n";

const char usage_meterd_text[] =
    "\nmeterd daemon reads from serial/USB and writes sensor data in a file\n"
    "Version " PORTCALL_VERSION " 120521\n\n"
    "meterd [-utc] -ffile DEV\n"
    " -utc time in UTC\n"
    " Example: meterd  -f/var/data/sensors.dat /dev/ttyUSB0\n";

const char help_portcall_text[] =
    "Usage: portcall [OPTION]... DEV [WORD]...\n"
    "Send each WORD to the device DEV, ended by a carriage return, and print the\n"
    "device's reply: the first record it sends, up to the byte 0x1A. DEV is a device\n"
    "path or a device alias (see hwalias(3)). Options come before DEV; every argument\n"
    "after DEV is a word.\n"
    "\n"
    "  -300 -600 -1200 -2400 -4800 -9600 -19200 -38400 -57600 -115200 -230400\n"
    "             line speed in bit/s (default 9600)\n"
    "  -loop      print every record until the line ends, not only the first\n"
    "  -date      put the date and time (local, or UTC with -utc) before each record\n"
    "  -utime     put UT= and the seconds since the epoch before each record\n"
    "  -utc       take the date and time of -date in UTC\n"
    "  -preamble  send the bytes AA 00 FF 01 ahead of the words\n"
    "  -b         run in the background once the words are sent (messages: syslog)\n"
    "  -fFILE     append the record lines to FILE, joined to the option (-fout.txt)\n"
    "  -tSECONDS  give up when no record has arrived SECONDS after the words were sent\n"
    "             (with -loop: after the previous record); SECONDS such as 5 or 0.5\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "SIGTERM, SIGINT, SIGHUP and SIGQUIT end a run cleanly: the line settings are put\n"
    "back and the lock file removed, then the program ends by that signal.\n"
    "\n"
    "Exit status:\n"
    "  0    a record was printed (with -loop: the line ended, or went quiet for -t)\n"
    "  1    a record line could not be written, or the fork of -b failed\n"
    "  2    FILE could not be opened\n"
    "  3    no reply: the reception ended without a record\n"
    "  255  usage; the lock directory is missing; the device is locked; the device\n"
    "       could not be opened, set or written to\n";

const char help_meterd_text[] =
    "Usage: meterd [OPTION]... DEV\n"
    "Log the device DEV: detach into the background and write every record it sends,\n"
    "behind the date, the time and UT= seconds, to standard output or to FILE. DEV is\n"
    "a device path or a device alias (see hwalias(3)). Started by process 1 (a service\n"
    "manager), meterd stays in the foreground. Arguments after DEV are ignored.\n"
    "\n"
    "  -300 -600 -1200 -2400 -4800 -9600 -19200 -38400 -57600 -115200 -230400\n"
    "             line speed in bit/s (default 38400)\n"
    "  -utc       take the date and time in UTC instead of local time\n"
    "  -fFILE     append the record lines to FILE, joined to the option\n"
    "             (-f/var/data/sensors.dat); SIGHUP reopens FILE (log rotation)\n"
    "  -tSECONDS  end the run when no record has arrived for SECONDS (such as 60)\n"
    "  -mURL      also publish each record line to an MQTT broker, QoS 1, in order:\n"
    "             mqtt://HOST[:PORT]/TOPIC, or mqtts://... for TLS; the broker's\n"
    "             side never holds up or ends the logging\n"
    "  -kFILE     the broker's user name (first line) and password (second line);\n"
    "             default: $CREDENTIALS_DIRECTORY/mqtt-password (LoadCredential=)\n"
    "  -cFILE     the CA certificates that mqtts:// trusts (default: the system's)\n"
    "  -qDIR      keep each board's records for the broker in DIR/NAME (NAME from\n"
    "             DEV), up to 67108864 bytes a board (then the oldest go);\n"
    "             default: $STATE_DIRECTORY, else /var/lib/meterd\n"
    "  -loop, -date, -utime, -b\n"
    "             accepted; meterd always loops, writes both timestamps and detaches\n"
    "  -preamble  accepted; meterd sends nothing\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "SIGTERM, SIGINT, SIGHUP (without -f) and SIGQUIT end a run cleanly: the line\n"
    "settings are put back and the lock file removed, then meterd ends by that\n"
    "signal. Once detached, meterd reports to syslog (facility daemon).\n"
    "\n"
    "Exit status:\n"
    "  0    the line ended (the started process: the background process took over)\n"
    "  1    a record line could not be written (in the foreground), or the fork failed\n"
    "  2    FILE could not be opened\n"
    "  3    no record for SECONDS (-t), or no data for the line's own VTIME\n"
    "  255  usage; the lock directory is missing; the device is locked; the device\n"
    "       could not be opened or set\n";

void usage_portcall()
{
    std::fputs(usage_portcall_text, stdout);
    std::exit(common::exit_usage_or_failure);
}

void usage_meterd()
{
    std::fputs(usage_meterd_text, stdout);
    std::exit(common::exit_usage_or_failure);
}

void usage(unsigned int invokation)
{
    if (invokation & query_mode)
        usage_portcall();
    if (invokation & logger_mode)
        usage_meterd();
    std::exit(common::exit_usage_or_failure);
}

void help(unsigned int invokation)
{
    if (invokation & query_mode)
        std::fputs(help_portcall_text, stdout);
    else if (invokation & logger_mode)
        std::fputs(help_meterd_text, stdout);
    else
        usage(invokation);
    std::exit(std::fflush(stdout) == 0 ? common::exit_ok : common::exit_write_error);
}

void version(unsigned int invokation)
{
    if (invokation & query_mode)
        std::fputs("portcall " PORTCALL_VERSION "\n", stdout);
    else if (invokation & logger_mode)
        std::fputs("meterd " PORTCALL_VERSION "\n", stdout);
    else
        usage(invokation);
    std::exit(std::fflush(stdout) == 0 ? common::exit_ok : common::exit_write_error);
}

} // namespace portcall
