// Mode selection from the program name, option scanning and the usage texts.
#include "settings.hpp"

#include "path.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace portcall {
namespace {

struct speed_option {
    const char* text;
    long code; // the termios constant's value on Linux
};

constexpr speed_option speed_options[] = {
    {"-300", 7},   {"-600", 8},   {"-1200", 9},   {"-2400", 11},
    {"-4800", 12}, {"-9600", 13}, {"-19200", 14}, {"-38400", 15},
};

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
        int settings::*flag;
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
            r.set.*f.flag = 1;
            return true;
        }
    }
    if (arg.starts_with("-f")) {
        r.filename = arg.data() + 2;
        return true;
    }
    return false;
}

} // namespace

settings mode_defaults(const char* argv0)
{
    settings s;
    const std::string_view name = common::last_component(argv0 ? argv0 : "");
    if (name == "portcall") {
        s.invokation = query_mode;
        s.baud = 13; // B9600
    } else if (name == "meterd") {
        s.invokation = logger_mode;
        s.baud = 15; // B38400
        s.background = s.loop = s.date = s.utime = 1;
    }
    return s;
}

scan_result scan_options(settings set, int argc, const char* const argv[])
{
    scan_result r{set, 0, nullptr};
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!apply_option(argv[i], r)) {
            r.device = 0;
            return r;
        }
    }
    // Options only, no device argument: the command line is incomplete.
    r.device = i < argc ? i : 0;
    return r;
}

void apply_settings(const settings& set)
{
    invokation = set.invokation;
    baud = set.baud;
    background = set.background;
    loop = set.loop;
    date = set.date;
    utime = set.utime;
    utc = set.utc;
    add_preamble = set.add_preamble;
}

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
    std::exit(-1);
}

void usage_meterd()
{
    std::fputs(usage_meterd_text, stdout);
    std::exit(-1);
}

void usage()
{
    if (invokation & query_mode)
        usage_portcall();
    if (invokation & logger_mode)
        usage_meterd();
    std::exit(-1);
}

} // namespace portcall
