// A simulated sensor board on a pseudo-terminal: it answers words ended by a carriage return
// with records ended by 0x1A, as the real boards do, so the tools can run without hardware.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace simboard {

struct options {
    int id = 1;                 // the board's ID= value
    std::string link;           // symbolic link made to the device end (empty: none)
    std::optional<double> rate; // stream records at this many per second (0: as fast as possible)
    long records = -1;          // stop streaming after this many records (-1: never)
    long wedge = -1;            // stream this many records after each open, then nothing (-1: all)
    std::string start_bytes;    // written once at start, before anyone opens the device end
    std::optional<std::string> reply; // sent for each word instead of a record
    long delay_ms = 0;                // pause between a word and its reply
    std::string log;                  // every byte received is appended to this file (empty: none)
    long words = -1;                  // exit after replying to this many words (-1: never)
    int vtime = -1;                   // VMIN 0 and this VTIME (tenths of a second) on the line
};

// Counts reported at exit.
struct stats {
    long words = 0;    // words received (each ended by a carriage return)
    long replies = 0;  // replies sent
    long records = 0;  // streamed records sent
    long overlaps = 0; // words that arrived while an earlier word's reply was still pending
};

// The bytes given as hex digits ("4a 55", "4a55" or "4a:55"); nullopt when they are not hex.
std::optional<std::string> parse_hex(std::string_view hex);

// One record of labelled values for record number n, ended by CR, LF and 0x1A.
std::string make_record(int id, long n);

// Reads the command line into o. Returns an empty text, or what is wrong with it.
std::string parse_options(int argc, char* argv[], options& o);

extern const char usage_text[];

// Opens the pseudo-terminal, prints the device end's path on standard output, and serves until
// a signal (SIGTERM, SIGINT, SIGHUP) or the word limit. Returns the exit status.
int run(const options& o);

} // namespace simboard
