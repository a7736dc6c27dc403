// Settings of one run: the mode chosen by the program name, the options, and the usage texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>

namespace portcall {

// Mode bits of `invokation`.
constexpr unsigned int query_mode = 1;
constexpr unsigned int logger_mode = 2;

// Everything the command line decides, zero at start.
struct settings {
    unsigned int invokation = 0; // mode bits: 1 query, 2 logger, 0 neither
    speed_t baud = B0;           // termios speed constant of both directions
    bool background = false, loop = false, date = false, utime = false, utc = false,
         add_preamble = false;
    bool iso = false; // -iso: the date part (then always on) as an RFC 3339 stamp
    std::optional<std::string> filename; // -fFILE: the output file (empty when -f stood alone)
    std::string timeout_text;            // -tSECONDS as given; empty without -t
    std::chrono::nanoseconds timeout{0}; // its value; 0 without -t
    std::optional<std::string> broker;   // -mURL: publish each record line to this broker
    std::optional<std::string> credentials_file; // -kFILE: user name and password for it
    std::optional<std::string> ca_file;          // -cFILE: the certificates that mqtts:// trusts
    std::optional<std::string> buffer_dir;       // -qDIR: where records wait for the broker
    bool operator==(const settings&) const = default;
};

// The settings of this run: set once by main from the option scan, only read afterwards.
inline settings opt;

// What the command line asks for.
enum class command { run, usage, help, version };

// What option scanning found: the settings, what to do, and for a run the index of the device
// argument (the message words follow it).
struct scan_result {
    settings set;
    command what = command::usage;
    int device = 0;
};

// The defaults of the mode that the last path component of argv0 names.
settings mode_defaults(const char* argv0);
// Scans the options from argument 1 on, starting from the settings given. An unknown option, or
// options without a device argument after them, need the usage text; --help and --version
// among the options ask for those texts.
scan_result scan_options(settings set, int argc, const char* const argv[]);
// The value of -tSECONDS: digits, optionally a point and more digits, greater than 0. None when
// the text is anything else.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text);

// The usage texts exactly as written to standard output.
extern const char usage_portcall_text[];
extern const char usage_meterd_text[];
// The help texts of --help.
extern const char help_portcall_text[];
extern const char help_meterd_text[];

[[noreturn]] void usage_portcall();
[[noreturn]] void usage_meterd();
// The usage text of the mode in `invokation`, if any, then exit status 255.
[[noreturn]] void usage(unsigned int invokation);
// The help or the version of the mode on standard output, status 0; without a mode, usage().
[[noreturn]] void help(unsigned int invokation);
[[noreturn]] void version(unsigned int invokation);

} // namespace portcall
