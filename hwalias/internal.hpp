// The library's internal calls: alias file reading, the USB scan and the lookup, each taking the
// directories it reads as parameters so that tests can point them at a fixture tree. For the
// library, its tests and the hwalias command; other programs include hwalias.hpp.
#pragma once

#ifndef HWALIAS_INTERNAL
#error "internal.hpp belongs to the hwalias library and its tests: include hwalias.hpp"
#endif

#include "format.hpp"
#include "hwalias-allinone.h"
#include "hwalias.hpp"

#include "fd.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

namespace hwalias {

// ---- Where the library reads ----

// Reads the next entry of a directory stream: readdir(), or a stand-in in tests.
using readdir_fn = struct dirent* (*)(DIR*);

// Where a scan reads: how it lists directories, and the directory whose nodes classify a
// node name ("/dev" on a running system).
struct scan_env {
    readdir_fn next_entry;
    std::string dev_dir;
};

// Where a lookup reads: the system alias file directory ("/etc/hwalias.d"), the USB device
// directory ("/sys/bus/usb/devices") and the scan's settings. The home alias directory comes
// from HOME.
struct sources {
    std::string alias_dir;
    std::string usb_devices;
    scan_env scan;
};

// The places a running system uses.
sources system_sources();

// ---- Records ----

// Ends the program with a message: the library's one answer to memory running out. Going on
// without a selector, a node or an attribute would quietly change which device an alias names.
[[noreturn]] void out_of_memory() noexcept;

// A new zero-filled record from calloc(), as C callers free them.
template <typename T> T* new_record()
{
    void* p = std::calloc(1, sizeof(T));
    if (p == nullptr)
        out_of_memory();
    return static_cast<T*>(p);
}

struct text_freer {
    void operator()(char* p) const noexcept { std::free(p); }
};
// A malloc() text, as the records hold them.
using unique_text = std::unique_ptr<char, text_freer>;

// A new malloc() copy of `s`.
char* copy_text(std::string_view s);

// The number of records in a list from `p` on.
template <typename T> int count(const T* p)
{
    int n = 0;
    for (; p != nullptr; p = p->next)
        ++n;
    return n;
}

// Frees a scan result: every record, node and attribute value (attribute names are constant).
void release_devs(dev_head& devs) noexcept;
// Frees a node list: every record with its texts.
void release_devnames(devname_head& nodes) noexcept;
// Frees a selector list: every record with its name and value.
void release_selectors(devinfo_head& sel) noexcept;

// Owns one of the library's lists and frees it, with all it holds, when it goes away.
template <typename Head, void (*Release)(Head&) noexcept> struct owned_list {
    Head list{};
    owned_list() = default;
    owned_list(const owned_list&) = delete;
    owned_list& operator=(const owned_list&) = delete;
    ~owned_list() { Release(list); }
};
using dev_list = owned_list<dev_head, release_devs>;
using devname_list = owned_list<devname_head, release_devnames>;
using selector_list = owned_list<devinfo_head, release_selectors>;

// ---- Alias files ----

// The alias file the reader uses for `name` and what it reads of it.
struct alias_text {
    int result = -1;  // 0 read; -1 no file can be opened; -2 opened but gave no data
    std::string path; // the file opened (empty for -1)
    std::string data; // at most alias_file_max bytes, ended by the first zero byte
};

// Opens `path` if it is a regular file: 1 opened, 0 cannot be opened (errno says why), -2 there
// but no regular file. The open cannot wait (for a FIFO's writer, a terminal's carrier) and
// never makes a terminal the controlling one.
int open_regular(const std::string& path, common::unique_fd& fd);

// Opens alias_dir/NAME.conf or, when that cannot be opened, $HOME/.hwalias.d/NAME.conf, and
// reads it once. A path that is no regular file (a directory, a FIFO, a terminal) is never
// read: it gives -2, so that nothing at an alias path can make a lookup wait.
alias_text read_alias_file(const std::string& alias_dir, const std::string& name);

// One line of alias text as the reader takes it.
struct alias_line {
    int number;             // counted from 1
    std::string_view text;  // the line without its line feed
    bool has_equals;        // lines without '=' are ignored
    std::string_view key;   // the text before the first '='
    std::string_view value; // after it, a leading double quote and what follows its closing
                            // quote dropped
};

// The lines of alias text, in file order.
std::vector<alias_line> alias_lines(std::string_view data);

// What an alias file sets besides its selectors, one value per setting key of format.hpp:
// absent when the key does not occur, else the value of its last line.
struct alias_settings {
    std::optional<std::string> class_;     // class
    std::optional<std::string> devpattern; // dev
    std::optional<std::string> constdev;   // devname
    std::optional<std::string> port;       // port
    std::optional<std::string> interface;  // interface
};

// What alias text sets: the settings, and one selector per other line with '=', put at the head
// of `sel` as they are met.
void parse_text(std::string_view data, alias_settings& set, devinfo_head& sel);

// Reads the alias file of `devname` (read_alias_file) and parses its text (parse_text). The
// settings start empty on every call. 0: read; -1: no file can be opened; -2: a file opened but
// gave no data. `path`, when given, receives the file opened (empty for -1).
int parse(const std::string& alias_dir, const std::string& devname, alias_settings& set,
          devinfo_head& sel, std::string* path = nullptr);

// ---- The USB scan ----

// The text of dir/file (at most 255 bytes, one final line feed removed), or null when the
// file cannot be opened.
unique_text getstring(const std::string& dir, const char* file);

// Whether dir/file can be opened (as getstring() opens it).
bool can_open(const std::string& dir, const char* file);

// "b", "c" or "f": what dev_dir/name is, following links.
const char* dev_probe(const scan_env& env, const char* name);

// A device record with class "usb" and no attributes or nodes.
dev* dev_new();

// Adds attribute `name` of `dir` at the head of the device's attributes: 0, or -1 when its
// file cannot be opened.
int dev_info_add(dev* d, const std::string& dir, const char* name);

// 1 when every selector has an attribute of its name whose value matches its glob, else 0.
int usb_dev_match(const devinfo_head* info, const devinfo_head* selectors);

// A node directory that a walk found: what its node record holds, with `pos` counted from the
// end of the walked directory's path. A walk for node names only leaves `dev` absent and
// `type` "f".
struct found_node {
    std::optional<std::string> dev;
    std::string name;
    const char* type;
    std::size_t pos;
};

// What walking one directory found: its nodes in the order found, and the length of the longest
// path the walk used, counted like `pos`.
struct kept_walk {
    std::vector<found_node> nodes;
    std::size_t longest = 0;
};

// The walks of one scan by directory (st_dev, st_ino, the name it was reached by, which names
// its own node, and whether the nodes' "dev" files were read): a directory below several
// device directories is listed, and its nodes read, once per scan.
using walk_memo = std::map<std::tuple<dev_t, ino_t, std::string, bool>, kept_walk>;

// Walks `dir` and the real directories below it for node directories (those holding "dev"),
// without following links. Returns the number of records in `devnames` afterwards, or 0 when
// `dir` cannot be opened. The first form keeps its walks in `memo` and reuses those kept there.
int usb_scan_devname(const scan_env& env, walk_memo& memo, const std::string& dir,
                     devname_head* devnames);
int usb_scan_devname(const scan_env& env, const std::string& dir, devname_head* devnames);

// The walk of usb_scan_devname() for the node names alone, in node list order (the node found
// last first); nothing of a node is read but its name.
std::vector<std::string> node_names(const scan_env& env, walk_memo& memo, const std::string& dir);

// One interface of a USB device: a directory directly below the device's own that holds the
// interface_number_attribute.
struct interface_dir {
    std::string path;
    std::string number; // the attribute's text
};

// Whether the interface number `number` matches the glob of an interface line.
bool interface_matches(const char* glob, const char* number);

// Whether the device that the USB device directory lists as `name` is in the place that the
// glob of a port line names.
bool in_port(const char* glob, const char* name);

// The interfaces of the device directory `dir`, in listing order; with `glob`, only those whose
// number matches it. Links are not followed and names beginning with '.' not looked at, as in a
// walk; nodes below a device's interfaces are found by its walk too.
std::vector<interface_dir> interfaces_of(const scan_env& env, const std::string& dir,
                                         const char* glob = nullptr);

// A device's node list narrowed to some of its interfaces: `per_interface` holds the nodes of
// each (in node list order), the interfaces in listing order. A walk finds the nodes of an
// interface listed later later, so they come first.
std::vector<std::string> interface_node_list(std::vector<std::vector<std::string>> per_interface);

// Scans one device directory and adds the device to `result` when it has nodes and passes
// `sel`. Returns 0.
int usb_scan_dev(const scan_env& env, walk_memo& memo, dev_head* result, const devinfo_head* sel,
                 const std::string& dir);

// Scans every entry of `dir` as a device. Returns 0.
int usb_scan_dir(const scan_env& env, dev_head* result, const devinfo_head* sel,
                 const std::string& dir);

// ---- The lookup ----

// How a lookup finds the devices that pass an alias file's selectors:
// - `needed_only` reads of each device only the attributes the selectors name, stops at the
//   first that fails, and walks a device's directory for node names only when it passes;
// - `full_scan` runs the scan of hwalias_usb_scan(), which reads every device whole. It gives
//   the same answers and is kept as the reference the other is measured and tested against.
enum class scan_method { needed_only, full_scan };

// The node names of the devices under `dir` that pass `sel` and have nodes, in the order of a
// scan's result (the device listed last first), each in node list order. The port and interface
// settings of `set`, when present, narrow them: to the devices whose name in `dir` matches the
// port glob, and to the nodes below the interfaces whose number matches the interface glob (the
// nodes of an interface listed later first, as a walk finds them later).
std::vector<std::vector<std::string>> passing_devices(const scan_env& env, const devinfo_head& sel,
                                                      const alias_settings& set,
                                                      const std::string& dir);

// What an alias resolves to: the number of devices that passed its selectors (0 when no node
// was chosen) and the node chosen.
struct resolution {
    int devices = 0;
    std::optional<std::string> node;
};

// The devices that pass `sel` and the settings' port and interface (for their class, "usb" when
// absent) and the node that their dev pattern picks among them, as the lookup chooses it.
resolution resolve(const alias_settings& set, const devinfo_head& sel, const sources& src,
                   scan_method how = scan_method::needed_only);

// resolve() on what alias text sets.
resolution resolve_text(std::string_view data, const sources& src,
                        scan_method how = scan_method::needed_only);

// Resolves `devname` against the alias files and USB devices named by `src`.
answer lookup(const char* devname, const sources& src, scan_method how = scan_method::needed_only);

// hwalias_lookup2() on the directories named by `src`: the answer and the "devname" value cut
// to the caller's buffers.
int lookup2(char* buf, std::size_t bufsize, char* constbuf, std::size_t constsize,
            const char* devname, const sources& src);

} // namespace hwalias
