// Mode selection from the program name, option scanning and the usage texts.
#include "settings.hpp"

#include "exit_status.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace portcall {
namespace {

// The last path component, as POSIX basename gives it (trailing slashes do not count).
std::string_view last_component(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    if (slash != std::string_view::npos && path.size() > 1)
        path.remove_prefix(slash + 1);
    return path;
}

struct speed_option {
    const char* text;
    speed_t code;
};

constexpr speed_option speed_options[] = {
    {"-300", B300},   {"-600", B600},   {"-1200", B1200},   {"-2400", B2400},
    {"-4800", B4800}, {"-9600", B9600}, {"-19200", B19200}, {"-38400", B38400},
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
    const std::string_view name = last_component(argv0 ? argv0 : "");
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
    scan_result r{std::move(set), 0};
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i)
        if (!apply_option(argv[i], r))
            return r;
    // Options only, no device argument: the command line is incomplete.
    r.device = i < argc ? i : 0;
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

} // namespace portcall
