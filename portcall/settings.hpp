// Settings of one run: the mode chosen by the program name, the options, and the usage texts.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    std::optional<std::string> client_cert_file; // -eFILE: certificate and key for mqtts://
    bool json = false;         // -j: each record goes to the broker as a JSON object
    bool availability = false; // -a: online/offline on TOPIC/status, with a will
    bool reconnect = false;    // -r (logger mode): wait for a line that went away, and go on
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

// The speed options and their termios speed constants.
struct speed_option {
    std::string_view text;
    speed_t code;
};
inline constexpr speed_option speed_options[] = {
    {"-300", B300},     {"-600", B600},       {"-1200", B1200},     {"-2400", B2400},
    {"-4800", B4800},   {"-9600", B9600},     {"-19200", B19200},   {"-38400", B38400},
    {"-57600", B57600}, {"-115200", B115200}, {"-230400", B230400},
};

// A row of the option table, from which the scan and --help are made (settings.cpp).
enum class option_kind {
    speed,   // the texts of speed_options, each an exact argument
    flag,    // an exact argument
    joined,  // the text, then a value joined to it (-fFILE)
    help,    // --help
    version, // --version
};

// How an option shows in the help of one mode: its help lines ('\n' between them), or, with
// accepted_only, a note for an option that changes nothing in that mode (the help gathers the
// options of one note into one entry: "accepted; NOTE"). Empty: the mode's help leaves it out,
// and so do its manual page and its completion.
struct option_help {
    std::string_view text;
    bool accepted_only = false;
};

struct option {
    option_kind kind;
    std::string_view text;  // the argument, or the part before the value; empty for the speeds
    std::string_view value; // the name of a joined value in the help (FILE); empty otherwise
    unsigned int modes;     // the modes that accept it (under any other name: every option)
    // Applies it to the settings: the whole argument, or the value of a joined option. False
    // refuses it (a value that is not one), which needs the usage text.
    bool (*apply)(settings& s, std::string_view taken);
    option_help query_help, logger_help;
};

// Every option of both modes, in the order of the help.
std::span<const option> option_table();
// The arguments that name the option: the speeds one by one, the text of any other.
std::vector<std::string_view> spellings(const option& o);
const option_help& help_in(const option& o, unsigned int mode);
// Listed in the help of that mode as taking effect there (not only accepted).
bool listed_in(const option& o, unsigned int mode);
// Accepted by the scan under these mode bits.
bool accepted_in(const option& o, unsigned int invokation);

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
// The help of --help in the mode of these mode bits (query mode when both are set).
std::string help_text(unsigned int invokation);

[[noreturn]] void usage_portcall();
[[noreturn]] void usage_meterd();
// The usage text of the mode in `invokation`, if any, then exit status 255.
[[noreturn]] void usage(unsigned int invokation);
// The help or the version of the mode on standard output, status 0; without a mode, usage().
[[noreturn]] void help(unsigned int invokation);
[[noreturn]] void version(unsigned int invokation);

} // namespace portcall
