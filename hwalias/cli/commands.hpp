// The hwalias command's four commands. Each writes what it has to say into an `output` and
// returns the command's exit status; `main` prints the texts and ends with the status.
#pragma once

#include "devices.hpp"
#include "exit_status.hpp"

#include <optional>
#include <string>
#include <vector>

namespace hwalias {

// Exit statuses of the hwalias command (their home is common/exit_status.hpp).
using common::hwalias_exit::exit_no;
using common::hwalias_exit::exit_no_alias_file;
using common::hwalias_exit::exit_ok;
using common::hwalias_exit::exit_usage;

struct output {
    std::string out; // standard output
    std::string err; // standard error: errors and notes, one line each
};

// The USB devices that have a serial line node of their own (every USB device with `all`,
// serial lines first), each with its nodes, its port and interfaces, its attributes and the
// aliases that resolve to it today.
int list_command(const sources& src, bool all, output& o);

// Which alias file `name` uses, what the reader makes of it, the devices that pass its selectors
// and the node portcall opens; when it resolves to nothing, why, device by device.
int show_command(const sources& src, std::string_view name, output& o);

struct new_request {
    std::string name, node; // as given, with or without "/dev/"
    bool home = false;      // write $HOME/.hwalias.d/NAME.conf, else src.alias_dir/NAME.conf
    bool force = false;     // replace an alias file that is there
};

// Writes the alias file that picks the adapter of `node`, then resolves the alias to prove that
// it gives `node`; otherwise writes nothing (or takes the file away again) and says why:
// plan_new(), then place_and_prove().
int new_command(const sources& src, const new_request& r, output& o);

// What `new` writes, and where, decided from what the machine holds; nothing is read or written.
struct new_plan {
    std::string name, node; // without "/dev/"
    std::string dir, path;  // the alias directory and DIR/NAME.conf
    // The alias file: selectors, then the port, interface and dev lines that are needed.
    std::string text;
    std::string note;    // what can make the alias ambiguous later, when it can
    std::string warning; // what the alias holds only while it lasts, when it does
    std::string refusal; // why nothing is written (the rest is then incomplete)
};

// The plan for request `r` on the USB devices `devices` (none when they cannot be read), with
// the home alias directory `home_dir` (none when HOME is not set).
new_plan plan_new(const sources& src, const std::optional<std::vector<usb_device>>& devices,
                  const std::optional<std::string>& home_dir, const new_request& r);

// Places the planned file (whole or not at all, replacing one only with `force`) and proves it
// by a lookup; takes it back (and puts a replaced file back) when the lookup does not give the
// node. Returns the exit status.
int place_and_prove(const sources& src, const new_plan& p, bool force, output& o);

// The lines `new` writes to pick the device devices[target] among the others: selectors on its
// attributes and, when nothing else tells it from another device, a port line.
struct selector_choice {
    std::vector<std::pair<std::string, std::string>> selectors; // attribute and its exact text
    std::optional<std::string> port; // the glob of the device's name, when it is needed
    std::string note;                // what can make the alias ambiguous later, when it can
    std::string warning;             // why the alias holds only while the device stays, with port
};
selector_choice choose_selectors(const std::vector<usb_device>& devices, std::size_t target);

// The alias file text of `selectors`, one line each, every text matched exactly, then a line for
// each setting that `set` holds (port, interface, dev, devname, class), its value as given.
std::string alias_file_text(const std::vector<std::pair<std::string, std::string>>& selectors,
                            const alias_settings& set = {});

// One thing an alias file holds that its writer probably did not mean.
struct finding {
    int line; // counted from 1; 0 for the file as a whole
    std::string what;
};

// What the reader would take from the alias file bytes `data` (the whole file, also beyond what
// the reader reads) that is probably not meant. `attributes_here`: the attribute names that some
// USB device of this machine has.
std::vector<finding> check_alias_text(std::string_view data,
                                      const std::vector<std::string>& attributes_here);

// Checks the alias files named by `args` (a NAME, or a FILE when it holds a '/'; every alias
// file in both places without arguments) and reports each finding as "FILE:LINE: what".
int check_command(const sources& src, const std::vector<std::string>& args, output& o);

} // namespace hwalias
