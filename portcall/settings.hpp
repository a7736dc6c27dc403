// Settings of one run: the mode chosen by the program name, the options, and the usage texts.
#pragma once

namespace portcall {

// The settings, zero at start, set once by mode selection and option scanning, read afterwards.
inline unsigned int invokation = 0; // mode bits: 1 query, 2 logger
inline long baud = 0;               // termios speed constant
inline int background = 0, loop = 0, date = 0, utime = 0, utc = 0, add_preamble = 0;

// Mode bits of `invokation`.
constexpr unsigned int query_mode = 1;
constexpr unsigned int logger_mode = 2;

// The same settings as one value, so that mode selection and option scanning stay pure.
struct settings {
    unsigned int invokation = 0;
    long baud = 0;
    int background = 0, loop = 0, date = 0, utime = 0, utc = 0, add_preamble = 0;
    bool operator==(const settings&) const = default;
};

// What option scanning found: the settings, the index of the device argument (0 when the
// command line needs the usage text: an unknown option, or no device argument after the
// options) and the output file name (null without "-f"; it points into the argument).
struct scan_result {
    settings set;
    int device = 0;
    const char* filename = nullptr;
};

// The defaults of the mode that the last path component of argv0 names.
settings mode_defaults(const char* argv0);
// Scans the options from argument 1 on, starting from the settings given.
scan_result scan_options(settings set, int argc, const char* const argv[]);
// Stores the settings in the globals above.
void apply_settings(const settings& set);

// The usage texts exactly as written to standard output.
extern const char usage_portcall_text[];
extern const char usage_meterd_text[];

[[noreturn]] void usage_portcall();
[[noreturn]] void usage_meterd();
// The usage text of the mode, if any, then exit status 255.
[[noreturn]] void usage();

} // namespace portcall
