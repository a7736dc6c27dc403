// Fuzz target for the USB scan and the lookup: the input builds a directory tree (directories,
// files of any size and bytes, symbolic links up, across and in loops, deep nesting, names
// with odd bytes) that stands for /sys/bus/usb/devices and the devices below it, and an alias
// file (port and interface lines among its keys). The full scan must not crash, leak or hang on it,
// and the lookup that reads only what it needs must give exactly the answer of the full scan,
// listings with and without entry types alike.
#include "internal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads the input from the front; zero bytes once it is used up.
class input {
  public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view bytes(std::size_t n)
    {
        n = std::min(n, size_ - at_);
        const std::string_view s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The names a scan looks for, so that the fuzzer reaches them without guessing.
constexpr const char* known_names[] = {
    "dev",      "serial",    "manufacturer", "product", "idProduct",
    "idVendor", "1-1",       "1-1:1.0",      "usb1",    "ttyUSB0",
    "tty",      "gpiochip4", ".hidden",      "hidraw2", "bInterfaceNumber",
    "1-1:1.1",  "ttyUSB1",   "1-1.2"};

std::string name_from(input& in)
{
    const std::uint8_t n = in.byte();
    if (n < 64)
        return known_names[n % std::size(known_names)];
    if (n == 255)
        return std::string(200, 'n'); // long names reach the path limits quickly
    std::string name{in.bytes(n % 24 + 1)};
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '_';
    if (name == "." || name == "..")
        name = "_";
    return name;
}

dirent* without_types(DIR* d)
{
    dirent* e = ::readdir(d);
    if (e != nullptr)
        e->d_type = DT_UNKNOWN;
    return e;
}

// The fuzzer's own directory, made once and removed at the end; never destroyed, so that the
// removal at exit can still name it.
const std::string& work_dir()
{
    static const std::string* dir = [] {
        auto* made = new std::string("/tmp/hwalias-scan-fuzz.XXXXXX");
        if (::mkdtemp(made->data()) == nullptr)
            std::abort();
        ::setenv("HOME", (*made + "/home").c_str(), 1); // no home alias file is ever read
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir(), ignored);
        });
        return made;
    }();
    return *dir;
}

void write(const std::string& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<long>(text.size()));
}

// Builds the tree the input describes below `root`: root/devices (the USB device directory)
// and root/etc/a.conf. Returns how the listings report entry types.
bool build(input& in, const std::string& root)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root + "/devices", ec);
    fs::create_directories(root + "/etc", ec);
    const std::uint8_t flags = in.byte();
    const std::string_view alias = in.bytes(in.byte());
    write(root + "/etc/a.conf", alias);
    std::vector<std::string> dirs = {root + "/devices", root};
    while (!in.empty() && dirs.size() < 200) {
        const std::uint8_t op = in.byte();
        const std::string& parent = dirs[in.byte() % dirs.size()];
        const std::string path = parent + "/" + name_from(in);
        switch (op % 5) {
        case 0:
        case 1:
            if (::mkdir(path.c_str(), 0755) == 0)
                dirs.push_back(path);
            break;
        case 2: { // a file: some bytes, repeated up to a size that may pass the read limit
            const std::string_view piece = in.bytes(in.byte() % 16 + 1);
            std::string text;
            const std::size_t size = std::size_t{in.byte()} * 17;
            while (text.size() < size)
                text += piece;
            write(path, text.empty() ? piece : std::string_view(text).substr(0, size));
            break;
        }
        case 3: { // a link to another directory of the tree: up, across, to itself
            const std::string& target = dirs[in.byte() % dirs.size()];
            (void)!::symlink(fs::relative(target, parent, ec).c_str(), path.c_str());
            break;
        }
        case 4: // a link that leads nowhere, or to a file
            (void)!::symlink(in.byte() % 2 ? "../nowhere" : "dev", path.c_str());
            break;
        }
    }
    return (flags & 1) != 0;
}

[[noreturn]] void differ(const char* what)
{
    std::fprintf(stderr, "the needed-only lookup and the full scan differ: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string root = work_dir() + "/tree";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    input in(data, size);
    const bool untyped = build(in, root);
    const hwalias::sources src{
        root + "/etc", root + "/devices", {untyped ? without_types : ::readdir, root + "/dev"}};
    for (const char* name : {"a", "/dev/a"}) {
        const hwalias::answer full = hwalias::lookup(name, src, hwalias::scan_method::full_scan);
        const hwalias::answer fast = hwalias::lookup(name, src, hwalias::scan_method::needed_only);
        if (full.result != fast.result)
            differ("result");
        if (full.text != fast.text)
            differ("node");
        if (full.constdev != fast.constdev || full.file != fast.file)
            differ("devname or file");
    }
    return 0;
}
