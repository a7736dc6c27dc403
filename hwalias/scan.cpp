// The USB device scan: devices under a sysfs device directory, their attributes and their nodes.
#include "internal.hpp"

#include "fd.hpp"
#include "io.hpp"
#include "path.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

namespace hwalias {
namespace {

// Attribute files hold short texts; longer ones are cut to this many bytes.
constexpr std::size_t attribute_max = 255;

std::string join(const std::string& dir, std::string_view name)
{
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append(1, '/').append(name);
    return path;
}

// Opens an attribute file: sysfs attributes are regular files, but nothing else at their paths
// may make the scan wait (a FIFO, a terminal) or take a terminal as the controlling one.
common::unique_fd open_attribute(const std::string& dir, const char* file)
{
    return common::unique_fd{
        ::open(join(dir, file).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
}

// The type of a directory entry and, for a directory, its identity.
struct entry_facts {
    unsigned char type;
    std::optional<std::pair<dev_t, ino_t>> id;
};

// The type is the one the listing reports or, where it reports none, the entry's own (links
// not followed); DT_UNKNOWN when the entry is gone. Directories are looked at to learn their
// identity; an identity is only given when the entry is a directory now.
entry_facts facts_of(const std::string& dir, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_DIR)
        return {entry.d_type, std::nullopt};
    struct stat st;
    if (::lstat(join(dir, entry.d_name).c_str(), &st) < 0)
        return {entry.d_type, std::nullopt};
    const unsigned char type = entry.d_type != DT_UNKNOWN ? entry.d_type : IFTODT(st.st_mode);
    if (!S_ISDIR(st.st_mode))
        return {type, std::nullopt};
    return {type, std::pair{st.st_dev, st.st_ino}};
}

// Whether a walk reads what a node record holds, or takes the node names alone.
enum class node_details { read, names_only };

// What the node record of the directory `dir` holds, or nothing when its last component begins
// with a digit.
std::optional<found_node> node_of(const scan_env& env, const std::string& dir,
                                  node_details details = node_details::read)
{
    std::string name{common::last_component(dir)};
    if (name[0] >= '0' && name[0] <= '9')
        return std::nullopt;
    if (details == node_details::names_only)
        return found_node{std::nullopt, std::move(name), "f", 0};
    unique_text dev = getstring(dir, "dev");
    const char* type = dev_probe(env, name.c_str());
    return found_node{dev ? std::optional<std::string>{dev.get()} : std::nullopt, std::move(name),
                      type, 0};
}

// A node record for `node` found `offset` characters into a path.
devname* record_of(const found_node& node, std::size_t offset)
{
    devname* n = new_record<devname>();
    n->dev = node.dev ? copy_text(*node.dev) : nullptr;
    n->devname = copy_text(node.name);
    n->type = node.type;
    n->pos = static_cast<std::int32_t>(offset + node.pos);
    return n;
}

// Appends the nodes of `walk` to `into` as found `offset` characters further down.
void append(kept_walk& into, const kept_walk& walk, std::size_t offset)
{
    for (const found_node& n : walk.nodes) {
        into.nodes.push_back(n);
        into.nodes.back().pos += offset;
    }
    into.longest = std::max(into.longest, offset + walk.longest);
}

enum class walk_end { unopened, partial, whole };

// Walks one directory for nodes, reusing the walks kept in `memo`. A walk is kept only when it
// is whole (every directory in it opened) and reused only where every path it used still fits
// PATH_MAX: the result of a walk that some path length or failure cut short depends on the
// path it was reached by.
class node_walker {
  public:
    node_walker(const scan_env& env, walk_memo& memo, node_details details)
        : env_(env), memo_(memo), details_(details)
    {
    }

    // Appends what the walk of `dir`, whose identity is `id`, finds to `into`, `offset`
    // characters down from `into`'s own directory.
    walk_end walk(const std::string& dir, std::pair<dev_t, ino_t> id, kept_walk& into,
                  std::size_t offset)
    {
        walk_memo::key_type key{id.first, id.second, std::string(common::last_component(dir)),
                                details_ == node_details::read};
        if (const auto kept = memo_.find(key);
            kept != memo_.end() && dir.size() + kept->second.longest < PATH_MAX) {
            append(into, kept->second, offset);
            return walk_end::whole;
        }
        common::unique_dir d{::opendir(dir.c_str())};
        if (!d)
            return walk_end::unopened;
        kept_walk here;
        bool whole = true;
        while (const dirent* entry = env_.next_entry(d.get())) {
            const std::string_view name = entry->d_name;
            // Entries whose names begin with '.' are neither walked nor a "dev" entry.
            if (name[0] == '.')
                continue;
            here.longest = std::max(here.longest, name.size() + 1);
            const entry_facts facts = facts_of(dir, *entry);
            // Links are never walked (sysfs links climb back up the tree), and an entry that
            // vanished since it was listed counts as missing.
            if (facts.type == DT_LNK || facts.type == DT_UNKNOWN)
                continue;
            // Only directories can be walked; opening anything else would find nothing.
            if (facts.type == DT_DIR) {
                const bool walked = facts.id && walk(join(dir, name), *facts.id, here,
                                                     name.size() + 1) == walk_end::whole;
                whole = whole && walked;
            }
            if (name == "dev") {
                if (std::optional<found_node> n = node_of(env_, dir, details_))
                    here.nodes.push_back(std::move(*n));
            }
        }
        append(into, here, offset);
        if (!whole)
            return walk_end::partial;
        if (dir.size() + here.longest < PATH_MAX)
            memo_.insert_or_assign(std::move(key), std::move(here));
        return walk_end::whole;
    }

  private:
    const scan_env& env_;
    walk_memo& memo_;
    node_details details_;
};

// What the walk of `dir` finds, in the order found; nothing when `dir` cannot be opened.
std::optional<kept_walk> walk_dir(const scan_env& env, walk_memo& memo, const std::string& dir,
                                  node_details details)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) < 0)
        return std::nullopt;
    kept_walk found;
    if (node_walker{env, memo, details}.walk(dir, {st.st_dev, st.st_ino}, found, dir.size()) ==
        walk_end::unopened)
        return std::nullopt;
    return found;
}

} // namespace

unique_text getstring(const std::string& dir, const char* file)
{
    const common::unique_fd fd = open_attribute(dir, file);
    if (!fd)
        return nullptr;
    char buf[attribute_max];
    const ssize_t r = common::read_retry(fd.get(), buf, sizeof buf);
    std::size_t n = r < 0 ? 0 : static_cast<std::size_t>(r);
    if (n > 0 && buf[n - 1] == '\n')
        --n;
    return unique_text{copy_text(std::string_view(buf, ::strnlen(buf, n)))};
}

bool can_open(const std::string& dir, const char* file)
{
    return static_cast<bool>(open_attribute(dir, file));
}

const char* dev_probe(const scan_env& env, const char* name)
{
    struct stat st;
    if (::stat(join(env.dev_dir, name).c_str(), &st) < 0)
        return "f";
    if (S_ISBLK(st.st_mode))
        return "b";
    if (S_ISCHR(st.st_mode))
        return "c";
    return "f";
}

int dev_info_add(dev* d, const std::string& dir, const char* name)
{
    unique_text value = getstring(dir, name);
    if (!value)
        return -1;
    devinfo* i = new_record<devinfo>();
    i->name = name;
    i->value = value.release();
    i->next = d->info.head;
    d->info.head = i;
    return 0;
}

int usb_dev_match(const devinfo_head* info, const devinfo_head* selectors)
{
    for (const devinfo* s = selectors->head; s != nullptr; s = s->next) {
        const devinfo* a = info->head;
        while (a != nullptr &&
               (std::strcmp(a->name, s->name) != 0 || ::fnmatch(s->value, a->value, 0) != 0))
            a = a->next;
        if (a == nullptr)
            return 0;
    }
    return 1;
}

int usb_scan_devname(const scan_env& env, walk_memo& memo, const std::string& dir,
                     devname_head* devnames)
{
    const std::optional<kept_walk> found = walk_dir(env, memo, dir, node_details::read);
    if (!found)
        return 0;
    // Each node goes to the head: the list holds them in the reverse of the order found.
    for (const found_node& node : found->nodes) {
        devname* n = record_of(node, 0);
        n->next = devnames->head;
        devnames->head = n;
    }
    return count(devnames->head);
}

int usb_scan_devname(const scan_env& env, const std::string& dir, devname_head* devnames)
{
    walk_memo memo;
    return usb_scan_devname(env, memo, dir, devnames);
}

std::vector<std::string> node_names(const scan_env& env, walk_memo& memo, const std::string& dir)
{
    std::vector<std::string> names;
    if (std::optional<kept_walk> found = walk_dir(env, memo, dir, node_details::names_only)) {
        for (auto n = found->nodes.rbegin(); n != found->nodes.rend(); ++n)
            names.push_back(std::move(n->name));
    }
    return names;
}

bool interface_matches(const char* glob, const char* number)
{
    return ::fnmatch(glob, number, 0) == 0;
}

bool in_port(const char* glob, const char* name)
{
    return ::fnmatch(glob, name, 0) == 0;
}

std::vector<interface_dir> interfaces_of(const scan_env& env, const std::string& dir,
                                         const char* glob)
{
    std::vector<interface_dir> found;
    common::unique_dir d{::opendir(dir.c_str())};
    if (!d)
        return found;
    while (const dirent* entry = env.next_entry(d.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // The directories that a walk of `dir` would walk.
        if (const entry_facts facts = facts_of(dir, *entry); facts.type != DT_DIR || !facts.id)
            continue;
        std::string path = join(dir, entry->d_name);
        unique_text number = getstring(path, interface_number_attribute);
        if (number && (glob == nullptr || interface_matches(glob, number.get())))
            found.push_back({std::move(path), number.get()});
    }
    return found;
}

std::vector<std::string> interface_node_list(std::vector<std::vector<std::string>> per_interface)
{
    std::vector<std::string> nodes;
    for (auto i = per_interface.rbegin(); i != per_interface.rend(); ++i)
        for (std::string& node : *i)
            nodes.push_back(std::move(node));
    return nodes;
}

int usb_scan_dev(const scan_env& env, walk_memo& memo, dev_head* result, const devinfo_head* sel,
                 const std::string& dir)
{
    // Interfaces and other entries without a "dev" attribute are no devices.
    if (!can_open(dir, "dev"))
        return 0;
    devname_head nodes{};
    if (usb_scan_devname(env, memo, dir, &nodes) == 0)
        return 0;
    dev* d = dev_new();
    d->devnames = nodes;
    for (const char* name : attribute_names)
        dev_info_add(d, dir, name);
    if (usb_dev_match(&d->info, sel)) {
        d->next = result->head;
        result->head = d;
    } else {
        dev_head dropped{d};
        release_devs(dropped);
    }
    return 0;
}

int usb_scan_dir(const scan_env& env, dev_head* result, const devinfo_head* sel,
                 const std::string& dir)
{
    common::unique_dir d{::opendir(dir.c_str())};
    if (!d)
        return 0;
    // One memo for the whole scan: device directories nest (root hub, hubs, devices), and each
    // directory below them is walked once.
    walk_memo memo;
    while (const dirent* entry = env.next_entry(d.get()))
        if (entry->d_name[0] != '.')
            usb_scan_dev(env, memo, result, sel, join(dir, entry->d_name));
    return 0;
}

} // namespace hwalias
