// The USB device scan: devices under a sysfs device directory, their attributes and their nodes.
#include "internal.hpp"

#include "fd.hpp"
#include "io.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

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

// The last component of a path, as POSIX basename() gives it.
std::string_view last_component(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return ".";
    if (path == "/")
        return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool can_open(const std::string& path)
{
    return static_cast<bool>(common::unique_fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)});
}

// The type of a directory entry: the one the listing reports or, where it reports none, the
// entry's own (links not followed). DT_UNKNOWN when the entry is gone.
unsigned char entry_type(const std::string& dir, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type;
    struct stat st;
    if (::lstat(join(dir, entry.d_name).c_str(), &st) < 0)
        return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

template <typename T> int count(const T* p)
{
    int n = 0;
    for (; p != nullptr; p = p->next)
        ++n;
    return n;
}

} // namespace

unique_text getstring(const std::string& dir, const char* file)
{
    common::unique_fd fd{::open(join(dir, file).c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd)
        return nullptr;
    char buf[attribute_max];
    const ssize_t r = common::read_retry(fd.get(), buf, sizeof buf);
    std::size_t n = r < 0 ? 0 : static_cast<std::size_t>(r);
    if (n > 0 && buf[n - 1] == '\n')
        --n;
    return unique_text{copy_text(std::string_view(buf, ::strnlen(buf, n)))};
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

devname* devname_new(const scan_env& env, const std::string& dir)
{
    const std::string name{last_component(dir)};
    if (name[0] >= '0' && name[0] <= '9')
        return nullptr;
    devname* n = static_cast<devname*>(std::calloc(1, sizeof(devname)));
    if (n == nullptr)
        return nullptr;
    n->dev = getstring(dir, "dev").release();
    n->devname = copy_text(name);
    n->type = dev_probe(env, name.c_str());
    n->pos = static_cast<std::int32_t>(dir.size());
    return n;
}

int dev_info_add(dev* d, const std::string& dir, const char* name)
{
    unique_text value = getstring(dir, name);
    if (!value)
        return -1;
    devinfo* i = static_cast<devinfo*>(std::calloc(1, sizeof(devinfo)));
    if (i == nullptr)
        return -1;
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

int usb_scan_devname(const scan_env& env, const std::string& dir, devname_head* devnames)
{
    common::unique_dir d{::opendir(dir.c_str())};
    if (!d)
        return 0;
    while (const dirent* entry = env.next_entry(d.get())) {
        const std::string_view name = entry->d_name;
        const unsigned char type = entry_type(dir, *entry);
        // Links are never walked (sysfs links climb back up the tree), and an entry that
        // vanished since it was listed counts as missing.
        if (type == DT_LNK || type == DT_UNKNOWN)
            continue;
        // Only directories can be walked; opening anything else would find nothing.
        if (type == DT_DIR && name[0] != '.')
            usb_scan_devname(env, join(dir, name), devnames);
        if (name == "dev") {
            if (devname* n = devname_new(env, dir)) {
                n->next = devnames->head;
                devnames->head = n;
            }
        }
    }
    return count(devnames->head);
}

int usb_scan_dev(const scan_env& env, dev_head* result, const devinfo_head* sel,
                 const std::string& dir)
{
    // Interfaces and other entries without a "dev" attribute are no devices.
    if (!can_open(join(dir, "dev")))
        return 0;
    devname_head nodes{};
    if (usb_scan_devname(env, dir, &nodes) == 0)
        return 0;
    dev* d = dev_new();
    d->devnames = nodes;
    for (const char* name : {"serial", "manufacturer", "product", "idProduct", "idVendor"})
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
    while (const dirent* entry = env.next_entry(d.get()))
        if (entry->d_name[0] != '.')
            usb_scan_dev(env, result, sel, join(dir, entry->d_name));
    return 0;
}

const char* dev_match(const dev* d, const char* devpattern)
{
    for (const devname* n = d->devnames.head; n != nullptr; n = n->next)
        if (::fnmatch(devpattern, n->devname, 0) == 0)
            return n->devname;
    return nullptr;
}

} // namespace hwalias
