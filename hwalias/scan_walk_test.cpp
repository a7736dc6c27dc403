// The scan keeps each directory's walk for the rest of the scan: its results must be those of a
// plain walk that lists every directory each time it is reached, field by field and in order.
#include "internal.hpp"

#include "files.hpp"
#include "sysfs_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hwalias;
using test_support::without_types;

namespace {

// How often each directory (st_dev, st_ino) was listed to its end.
std::map<std::pair<dev_t, ino_t>, int> listings;

struct dirent* counting(DIR* d)
{
    struct dirent* e = ::readdir(d);
    struct stat st;
    if (e == nullptr && ::fstat(::dirfd(d), &st) == 0)
        ++listings[{st.st_dev, st.st_ino}];
    return e;
}

void push(devname_head* nodes, devname* n)
{
    n->next = nodes->head;
    nodes->head = n;
}

// The node record of `dir` as the walk makes it: none when its last component begins with a
// digit.
devname* node_record(const scan_env& env, const std::string& dir)
{
    const std::string name = dir.substr(dir.rfind('/') + 1);
    if (name[0] >= '0' && name[0] <= '9')
        return nullptr;
    devname* n = new_record<devname>();
    n->dev = getstring(dir, "dev").release();
    n->devname = copy_text(name);
    n->type = dev_probe(env, name.c_str());
    n->pos = static_cast<std::int32_t>(dir.size());
    return n;
}

// The walk without kept results: every directory is listed each time it is reached.
int plain_walk(const scan_env& env, const std::string& dir, devname_head* nodes)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d{::opendir(dir.c_str()), ::closedir};
    if (!d)
        return 0;
    while (const dirent* e = env.next_entry(d.get())) {
        const std::string name = e->d_name;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN && ::lstat((dir + "/" + name).c_str(), &st) == 0)
            type = IFTODT(st.st_mode);
        if (type == DT_LNK || type == DT_UNKNOWN)
            continue;
        if (type == DT_DIR && name[0] != '.')
            plain_walk(env, dir + "/" + name, nodes);
        if (name == "dev")
            if (devname* n = node_record(env, dir))
                push(nodes, n);
    }
    int n = 0;
    for (const devname* p = nodes->head; p != nullptr; p = p->next)
        ++n;
    return n;
}

void plain_scan(const scan_env& env, dev_head* result, const std::string& dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d{::opendir(dir.c_str()), ::closedir};
    while (const dirent* e = env.next_entry(d.get())) {
        const std::string path = dir + "/" + e->d_name;
        if (e->d_name[0] == '.' || !getstring(path, "dev"))
            continue;
        devname_head nodes{};
        if (plain_walk(env, path, &nodes) == 0)
            continue;
        dev* found = dev_new();
        found->devnames = nodes;
        for (const char* name : {"serial", "manufacturer", "product", "idProduct", "idVendor"})
            dev_info_add(found, path, name);
        found->next = result->head;
        result->head = found;
    }
}

std::vector<std::string> nodes_of(const devname_head& nodes)
{
    std::vector<std::string> out;
    for (const devname* n = nodes.head; n != nullptr; n = n->next)
        out.push_back(std::string(n->devname) + " dev=" + (n->dev ? n->dev : "(null)") +
                      " type=" + n->type + " pos=" + std::to_string(n->pos));
    return out;
}

// Every field of a result, in order: one line per attribute and per node.
std::vector<std::string> fields(const dev_head& devs)
{
    std::vector<std::string> out;
    for (const dev* d = devs.head; d != nullptr; d = d->next) {
        out.push_back(std::string("device ") + d->class_);
        for (const devinfo* i = d->info.head; i != nullptr; i = i->next)
            out.push_back(std::string("  ") + i->name + "=" + i->value);
        for (const auto& n : nodes_of(d->devnames))
            out.push_back("  node " + n);
    }
    return out;
}

// A machine shaped like a real one, smaller than the benchmark's: a root hub, hubs, hubs
// behind them and serial adapters behind those, each device and interface linked from
// bus/usb/devices, with the links back up the tree that sysfs has.
std::string hub_tree_manifest()
{
    std::string m = "d bus/usb/devices\nd class/tty\n";
    int devnum = 0, ttys = 0;
    const std::function<void(const std::string&, const std::string&, int)> device =
        [&](const std::string& path, const std::string& name, int depth) {
            const std::string link = "l bus/usb/devices/" + name + " ../../../" + path + "\n";
            std::string up; // from `path` back to the root of the tree
            for (const char c : path + "/")
                if (c == '/')
                    up += "../";
            m += "d " + path + "/power\nf " + path + "/dev 189:" + std::to_string(devnum++) +
                 "\\n\nf " + path + "/idVendor " + (depth < 2 ? "05e3" : "0403") + "\\n\nf " +
                 path + "/product hub " + name + "\\n\nl " + path + "/subsystem " + up +
                 "bus/usb\nd " + path + "/ep_00/power\n" + link;
            const std::string intf = path + "/" + (depth == 0 ? "1-0" : name) + ":1.0";
            m += "d " + intf + "/power\nl bus/usb/devices/" + intf.substr(intf.rfind('/') + 1) +
                 " ../../../" + intf + "\n";
            if (depth == 2) {
                const std::string tty = "ttyUSB" + std::to_string(ttys++);
                m += "d " + intf + "/" + tty + "/power\nf " + intf + "/" + tty + "/tty/" + tty +
                     "/dev 188:" + std::to_string(ttys) + "\\n\nl " + intf + "/" + tty + "/tty/" +
                     tty + "/device ../..\n";
                return;
            }
            for (int p = 1; p <= 3; ++p) {
                const std::string child =
                    depth == 0 ? "1-" + std::to_string(p) : name + "." + std::to_string(p);
                m += "d " + intf + "/" + name + "-port" + std::to_string(p) + "/power\n";
                device(path + "/" + child, child, depth + 1);
            }
        };
    device("devices/pci0000:00/usb1", "usb1", 0);
    return m;
}

struct machine {
    const char* name;
    std::function<std::string(const std::string& root)> build; // "" when built
    bool once;                                                 // every directory listed once
};

TEST(ScanWalk, SameResultsAsAPlainWalkOnWholeMachines)
{
    const machine machines[] = {
        {"laptop",
         [](const std::string& root) {
             return fixtures::build_tree_from_file(
                 fixtures::fixture_path("laptop-ftdi-cdc.manifest"), root + "/sys");
         },
         true},
        {"hub-four-port",
         [](const std::string& root) {
             return fixtures::build_tree_from_file(fixtures::fixture_path("hub-four-port.manifest"),
                                                   root + "/sys");
         },
         true},
        {"cp2102n-gpio",
         [](const std::string& root) {
             return fixtures::build_tree_from_file(fixtures::fixture_path("cp2102n-gpio.manifest"),
                                                   root + "/sys");
         },
         true},
        {"cdc-hid-board",
         [](const std::string& root) {
             return fixtures::build_tree_from_file(fixtures::fixture_path("cdc-hid-board.manifest"),
                                                   root + "/sys");
         },
         true},
        {"modem-three-acm",
         [](const std::string& root) {
             return fixtures::build_tree_from_file(
                 fixtures::fixture_path("modem-three-acm.manifest"), root + "/sys");
         },
         true},
        {"twin-ch340",
         [](const std::string& root) {
             return fixtures::build_tree_from_file(fixtures::fixture_path("twin-ch340.manifest"),
                                                   root + "/sys");
         },
         true},
        {"generated hubs",
         [](const std::string& root) {
             return fixtures::build_tree(hub_tree_manifest(), root + "/sys");
         },
         true},
        // A device linked under another name than its directory's: its own node is named by
        // the path it is reached by, so the two reaches cannot share one walk.
        {"renamed link",
         [](const std::string& root) {
             const std::string error = fixtures::build_tree(hub_tree_manifest(), root + "/sys");
             if (::symlink("../../../devices/pci0000:00/usb1",
                           (root + "/sys/bus/usb/devices/roothub").c_str()) != 0)
                 return std::string("symlink failed");
             return error;
         },
         false},
    };
    for (const machine& m : machines) {
        test_support::temp_dir root;
        ASSERT_EQ(m.build(root.path()), "") << m.name;
        ::mkdir((root.path() + "/dev").c_str(), 0755);
        ASSERT_EQ(::symlink("/dev/null", (root.path() + "/dev/ttyUSB0").c_str()), 0);
        const std::string devices = root.path() + "/sys/bus/usb/devices";
        for (const readdir_fn next : {static_cast<readdir_fn>(::readdir), &without_types}) {
            const scan_env env{next, root.path() + "/dev"};
            dev_list plain, kept;
            plain_scan(env, &plain.list, devices);
            const devinfo_head none{};
            listings.clear();
            usb_scan_dir({next == ::readdir ? counting : next, env.dev_dir}, &kept.list, &none,
                         devices);
            EXPECT_EQ(fields(kept.list), fields(plain.list)) << m.name;
            EXPECT_GT(fields(kept.list).size(), 10u) << m.name;
            if (next == ::readdir && m.once) {
                for (const auto& [id, n] : listings)
                    EXPECT_EQ(n, 1) << m.name << " inode " << id.second;
            }
        }
    }
}

// A chain of directories whose paths, reached one way, pass the system's limit on path length:
// built and removed relative to open directories, as no path reaches its bottom.
class deep_chain {
  public:
    deep_chain(const std::string& top, std::size_t components, std::size_t last)
    {
        fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t i = 0; i <= components; ++i) {
            names_.push_back(i < components ? std::string(200, static_cast<char>('a' + i % 26))
                                            : std::string(last, 'z'));
            ::mkdirat(fds_.back(), names_.back().c_str(), 0755);
            fds_.push_back(
                ::openat(fds_.back(), names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        // The bottom is a node directory, ttyZ, with its "dev" attribute.
        ::mkdirat(fds_.back(), "ttyZ", 0755);
        const int f = ::openat(fds_.back(), "ttyZ/dev", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        (void)!::write(f, "188:9\n", 6);
        ::close(f);
    }
    ~deep_chain()
    {
        ::unlinkat(fds_.back(), "ttyZ/dev", 0);
        ::unlinkat(fds_.back(), "ttyZ", AT_REMOVEDIR);
        for (std::size_t i = names_.size(); i-- > 0;) {
            ::close(fds_[i + 1]);
            ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
        }
        ::close(fds_[0]);
    }
    deep_chain(const deep_chain&) = delete;
    deep_chain& operator=(const deep_chain&) = delete;
    std::string path() const
    {
        std::string p;
        for (const auto& n : names_)
            p += "/" + n;
        return p;
    }

  private:
    std::vector<int> fds_;
    std::vector<std::string> names_;
};

TEST(ScanWalk, WalksCutShortByPathLengthAreNotShared)
{
    // bus/9-1 reaches the node ttyZ with a path of `reach` characters; bus/usb9/9-1 is five
    // characters longer. At PATH_MAX - 5 the longer way cannot open ttyZ; at PATH_MAX - 8 it
    // opens ttyZ but not its "dev" file. Either walk may come first.
    const struct {
        std::size_t reach, long_nodes;
        const char* long_dev;
    } cases[] = {{PATH_MAX - 5, 0, ""}, {PATH_MAX - 8, 1, "(null)"}};
    for (const auto& c : cases) {
        test_support::temp_dir root;
        test_support::write_file(root.path() + "/r/usb9/9-1/dev", "189:1\n");
        ASSERT_EQ(::mkdir((root.path() + "/bus").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("../r/usb9", (root.path() + "/bus/usb9").c_str()), 0);
        ASSERT_EQ(::symlink("../r/usb9/9-1", (root.path() + "/bus/9-1").c_str()), 0);
        const std::string short_top = root.path() + "/bus/9-1";
        const std::string long_top = root.path() + "/bus/usb9/9-1";
        // The chain's room, "/NAME" per component of at most 200 characters.
        const std::size_t room = c.reach - short_top.size() - std::string("/ttyZ").size();
        std::size_t full = room / 201, rest = room % 201;
        if (rest < 2) {
            full -= 1;
            rest += 201;
        }
        deep_chain chain(root.path() + "/r/usb9/9-1", full, rest - 1);
        ASSERT_EQ(short_top.size() + chain.path().size() + 5, c.reach);

        const scan_env env{::readdir, root.path() + "/nodev"};
        devname_list want_short, want_long;
        plain_walk(env, short_top, &want_short.list);
        plain_walk(env, long_top, &want_long.list);
        EXPECT_EQ(nodes_of(want_short.list).size(), 1u); // ttyZ, with its "dev" text
        EXPECT_EQ(nodes_of(want_long.list).size(), c.long_nodes);
        if (want_long.list.head != nullptr) {
            EXPECT_NE(nodes_of(want_long.list)[0].find(std::string("dev=") + c.long_dev),
                      std::string::npos);
        }
        for (const bool short_first : {true, false}) {
            walk_memo memo;
            devname_list got_short, got_long;
            if (short_first)
                usb_scan_devname(env, memo, short_top, &got_short.list);
            usb_scan_devname(env, memo, long_top, &got_long.list);
            if (!short_first)
                usb_scan_devname(env, memo, short_top, &got_short.list);
            EXPECT_EQ(nodes_of(got_short.list), nodes_of(want_short.list))
                << c.reach << short_first;
            EXPECT_EQ(nodes_of(got_long.list), nodes_of(want_long.list)) << c.reach << short_first;
        }
    }
}

} // namespace
