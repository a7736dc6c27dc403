// Mode selection from the program name, option scanning and the usage and help texts, all from
// one table of the options.
#include "settings.hpp"

#include "exit_status.hpp"
#include "path.hpp"
#include "publish.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace portcall {
namespace {

// -tSECONDS is held to this many seconds (about 31 years): no wait of a run is longer, and the
// deadline it gives stays far inside the clock's range.
constexpr long long seconds_max = 999'999'999;

// What a row does with its argument (with the value alone for a joined option); false refuses
// the argument, which then needs the usage text.
bool set_speed(settings& s, std::string_view arg)
{
    for (const auto& sp : speed_options) {
        if (arg == sp.text) {
            s.baud = sp.code;
            return true;
        }
    }
    return false;
}

template <bool settings::*flag> bool set_flag(settings& s, std::string_view)
{
    s.*flag = true;
    return true;
}

// -iso asks for the date part, as -date does, and gives it its RFC 3339 form.
bool set_iso(settings& s, std::string_view)
{
    s.date = s.iso = true;
    return true;
}

// The name may be empty (-f alone): opening it fails later, as a run's output file.
bool set_output_file(settings& s, std::string_view name)
{
    s.filename = std::string(name);
    return true;
}

bool set_timeout(settings& s, std::string_view text)
{
    const auto seconds = parse_seconds(text);
    if (!seconds)
        return false;
    s.timeout_text = text;
    s.timeout = *seconds;
    return true;
}

bool set_broker(settings& s, std::string_view url)
{
    if (!parse_broker_url(url))
        return false;
    s.broker = std::string(url);
    return true;
}

// A path joined to its option; the option without one is no option.
template <std::optional<std::string> settings::*path> bool set_path(settings& s, std::string_view p)
{
    if (p.empty())
        return false;
    s.*path = std::string(p);
    return true;
}

// --help and --version: the scan notes them itself.
bool set_nothing(settings&, std::string_view)
{
    return true;
}

constexpr unsigned int both_modes = query_mode | logger_mode;

constexpr option_help says(std::string_view lines)
{
    return {lines, false};
}
constexpr option_help accepted(std::string_view note)
{
    return {note, true};
}
constexpr option_help unlisted{};

constexpr std::string_view logger_always =
    "meterd always loops, writes both timestamps and detaches";

// The options, in the order of the help. Adding an option is adding a row: the scan and --help
// follow it, and a test holds the manual pages and the bash completion to it. Publishing
// (-m -k -c -q -e -j -a) is accepted in query mode too, as it always was, but only logger mode
// lists it.
constexpr option options[] = {
    {option_kind::speed, "", "", both_modes, set_speed, says("line speed in bit/s (default 9600)"),
     says("line speed in bit/s (default 38400)")},
    {option_kind::flag, "-loop", "", both_modes, set_flag<&settings::loop>,
     says("print every record until the line ends, not only the first"), accepted(logger_always)},
    {option_kind::flag, "-date", "", both_modes, set_flag<&settings::date>,
     says("put the date and time (local, or UTC with -utc) before each record"),
     accepted(logger_always)},
    {option_kind::flag, "-iso", "", both_modes, set_iso,
     says("the same as one RFC 3339 stamp with milliseconds and the zone's\n"
          "offset: 2026-12-17T23:04:21.123+01:00 (with -utc ...22:04:21.123Z)"),
     says("write the date and time as one RFC 3339 stamp with milliseconds and\n"
          "the zone's offset: 2026-12-17T23:04:21.123+01:00 UT=1797545061")},
    {option_kind::flag, "-utime", "", both_modes, set_flag<&settings::utime>,
     says("put UT= and the seconds since the epoch before each record"), accepted(logger_always)},
    {option_kind::flag, "-utc", "", both_modes, set_flag<&settings::utc>,
     says("take the date and time of -date or -iso in UTC"),
     says("take the date and time in UTC instead of local time")},
    {option_kind::flag, "-preamble", "", both_modes, set_flag<&settings::add_preamble>,
     says("send the bytes AA 00 FF 01 ahead of the words"), accepted("meterd sends nothing")},
    {option_kind::flag, "-b", "", both_modes, set_flag<&settings::background>,
     says("run in the background once the words are sent (messages: syslog)"),
     accepted(logger_always)},
    {option_kind::joined, "-f", "FILE", both_modes, set_output_file,
     says("append the record lines to FILE, joined to the option (-fout.txt)"),
     says("append the record lines to FILE, joined to the option\n"
          "(-f/var/data/sensors.dat); SIGHUP reopens FILE (log rotation)")},
    // A logger's own: a query has no line to wait for.
    {option_kind::flag, "-r", "", logger_mode, set_flag<&settings::reconnect>, unlisted,
     says("when the line hangs up (the adapter unplugged or reset), wait for\n"
          "DEV to come back, also under another node through its alias, and\n"
          "go on logging; a board absent at the start is waited for too")},
    {option_kind::joined, "-t", "SECONDS", both_modes, set_timeout,
     says("give up when no record has arrived SECONDS after the words were sent\n"
          "(with -loop: after the previous record); SECONDS such as 5 or 0.5"),
     says("end the run when no record has arrived for SECONDS (such as 60);\n"
          "with -r, close the line and open it again instead")},
    {option_kind::joined, "-m", "URL", both_modes, set_broker, unlisted,
     says("also publish each record line to an MQTT broker, QoS 1, in order:\n"
          "mqtt://HOST[:PORT]/TOPIC, or mqtts://... for TLS; the broker's\n"
          "side never holds up or ends the logging")},
    {option_kind::joined, "-k", "FILE", both_modes, set_path<&settings::credentials_file>, unlisted,
     says("the broker's user name (first line) and password (second line);\n"
          "default: $CREDENTIALS_DIRECTORY/mqtt-password (LoadCredential=)")},
    {option_kind::joined, "-c", "FILE", both_modes, set_path<&settings::ca_file>, unlisted,
     says("the CA certificates that mqtts:// trusts (default: the system's)")},
    {option_kind::joined, "-q", "DIR", both_modes, set_path<&settings::buffer_dir>, unlisted,
     says("keep each board's records for the broker in DIR/NAME (NAME from\n"
          "DEV), up to 67108864 bytes a board (then the oldest go);\n"
          "default: $STATE_DIRECTORY, else /var/lib/meterd")},
    {option_kind::joined, "-e", "FILE", both_modes, set_path<&settings::client_cert_file>, unlisted,
     says("the client certificate and its private key (one PEM file) that\n"
          "mqtts:// presents to the broker; default:\n"
          "$CREDENTIALS_DIRECTORY/mqtt-client.pem (LoadCredential=)")},
    {option_kind::flag, "-j", "", both_modes, set_flag<&settings::json>, unlisted,
     says("publish each record as a JSON object: {\"time\":\"...Z\",\"ut\":...,\n"
          "\"line\":\"...\",\"fields\":{\"T\":21.5,...}} (see meterd(1))")},
    {option_kind::flag, "-a", "", both_modes, set_flag<&settings::availability>, unlisted,
     says("publish online or offline to TOPIC/status, retained: online while\n"
          "the line is held, offline while it is away (-r), at the end, and\n"
          "from the broker (the will) when the connection breaks")},
    {option_kind::help, "--help", "", both_modes, set_nothing, says("show this help and exit"),
     says("show this help and exit")},
    {option_kind::version, "--version", "", both_modes, set_nothing,
     says("show the version and exit"), says("show the version and exit")},
};

// Whether the argument is one of the row's exact texts.
bool spelled(const option& o, std::string_view arg)
{
    if (o.kind != option_kind::speed)
        return arg == o.text;
    return std::any_of(std::begin(speed_options), std::end(speed_options),
                       [&](const speed_option& sp) { return arg == sp.text; });
}

// The row that an option argument names, and what it takes: the value for a joined option,
// the whole argument otherwise; null for none. Exact texts are tried first, so that a joined
// option never takes one that only begins like it.
const option* find_option(std::string_view arg, std::string_view& taken)
{
    for (const auto& o : options) {
        if (o.kind != option_kind::joined && spelled(o, arg)) {
            taken = arg;
            return &o;
        }
    }
    for (const auto& o : options) {
        if (o.kind == option_kind::joined && arg.starts_with(o.text)) {
            taken = arg.substr(o.text.size());
            return &o;
        }
    }
    return nullptr;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The column where the help of an option begins, and the longest label that fits before it.
constexpr std::size_t help_column = 13;
constexpr std::size_t label_fits = help_column - 4;

// One entry of the help: "  LABEL" and the first line in the column, or the label alone on its
// line when it is longer; further lines in the column.
void add_help_entry(std::string& out, std::string_view label, std::string_view lines)
{
    out += "  ";
    out += label;
    if (label.size() <= label_fits)
        out.append(help_column - 2 - label.size(), ' ');
    else
        out += "\n" + std::string(help_column, ' ');
    for (char c : lines) {
        out += c;
        if (c == '\n')
            out.append(help_column, ' ');
    }
    out += '\n';
}

// An option as its help entry names it: the speeds one after the other, a joined option with the
// name of its value (-fFILE).
std::string help_label(const option& o)
{
    std::string label;
    for (const auto text : spellings(o)) {
        if (!label.empty())
            label += ' ';
        label += text;
    }
    return label + std::string(o.value);
}

// The text of a help above and below the options.
struct help_frame {
    const char* top;
    const char* bottom;
};

constexpr help_frame portcall_frame = {
    "Usage: portcall [OPTION]... DEV [WORD]...\n"
    "Send each WORD to the device DEV, ended by a carriage return, and print the\n"
    "device's reply: the first record it sends, up to the byte 0x1A. DEV is a device\n"
    "path or a device alias (see hwalias(3)). Options come before DEV; every argument\n"
    "after DEV is a word.\n"
    "\n",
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
    "       could not be opened, set or written to\n",
};

constexpr help_frame meterd_frame = {
    "Usage: meterd [OPTION]... DEV\n"
    "Log the device DEV: detach into the background and write every record it sends,\n"
    "behind the date, the time and UT= seconds, to standard output or to FILE. DEV is\n"
    "a device path or a device alias (see hwalias(3)). Started by process 1 (a service\n"
    "manager), meterd stays in the foreground. Arguments after DEV are ignored.\n"
    "\n",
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
    "       could not be opened or set\n",
};

bool is_standard(const option& o)
{
    return o.kind == option_kind::help || o.kind == option_kind::version;
}

} // namespace

std::span<const option> option_table()
{
    return options;
}

std::vector<std::string_view> spellings(const option& o)
{
    std::vector<std::string_view> texts;
    if (o.kind == option_kind::speed) {
        for (const auto& sp : speed_options)
            texts.push_back(sp.text);
    } else {
        texts.push_back(o.text);
    }
    return texts;
}

const option_help& help_in(const option& o, unsigned int mode)
{
    return (mode & query_mode) ? o.query_help : o.logger_help;
}

bool listed_in(const option& o, unsigned int mode)
{
    const option_help& h = help_in(o, mode);
    return !h.text.empty() && !h.accepted_only;
}

bool accepted_in(const option& o, unsigned int invokation)
{
    return invokation == 0 || (o.modes & invokation) != 0;
}

// The options that take effect in table order, then those that are only accepted (one entry
// for each note, naming all of its options), then --help and --version.
std::string help_text(unsigned int invokation)
{
    const unsigned int mode = (invokation & query_mode) ? query_mode : logger_mode;
    const help_frame& frame = mode == query_mode ? portcall_frame : meterd_frame;
    std::string out = frame.top;
    for (const auto& o : options) {
        if (listed_in(o, mode) && !is_standard(o))
            add_help_entry(out, help_label(o), help_in(o, mode).text);
    }
    std::vector<std::string_view> notes;
    for (const auto& o : options) {
        const option_help& h = help_in(o, mode);
        if (h.accepted_only && std::find(notes.begin(), notes.end(), h.text) == notes.end())
            notes.push_back(h.text);
    }
    for (const auto note : notes) {
        std::string label;
        for (const auto& o : options) {
            if (help_in(o, mode).accepted_only && help_in(o, mode).text == note)
                label += (label.empty() ? "" : ", ") + help_label(o);
        }
        add_help_entry(out, label, "accepted; " + std::string(note));
    }
    for (const auto& o : options) {
        if (listed_in(o, mode) && is_standard(o))
            add_help_entry(out, help_label(o), help_in(o, mode).text);
    }
    return out + frame.bottom;
}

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
        std::string_view taken;
        const option* o = find_option(argv[i], taken);
        if (o == nullptr || !accepted_in(*o, r.set.invokation) || !o->apply(r.set, taken))
            return r;
        help = help || o->kind == option_kind::help;
        version = version || o->kind == option_kind::version;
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
// and the documentation quote it. Do not correct it. For the same reason the usage texts keep
// their own version line; the program's version is what --version says.
const char usage_portcall_text[] =
    "\nportcall sends a string to terminal/USB and reads the response\n"
    "Version 2.1 120521\n\n"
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
    "Version 2.1 120521\n\n"
    "meterd [-utc] -ffile DEV\n"
    " -utc time in UTC\n"
    " Example: meterd  -f/var/data/sensors.dat /dev/ttyUSB0\n";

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
    if ((invokation & (query_mode | logger_mode)) == 0)
        usage(invokation);
    std::fputs(help_text(invokation).c_str(), stdout);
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
