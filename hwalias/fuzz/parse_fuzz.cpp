// Fuzz target for the alias file reader: any bytes as an alias file, read through parse() from
// a real file. What the reader makes of them must be what the file format says, taken from a
// second, plain reading of the same bytes: the first 511 bytes up to a zero byte, lines split
// at line feeds, the key before the first '=', a leading double quote ending at the next one,
// the last class, dev, devname, port and interface line winning, and every other line with '=' a
// selector, the last one first.
#include "internal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

[[noreturn]] void differ(const char* what, std::string_view data)
{
    std::fprintf(stderr, "the reader and the format differ (%s) on %zu bytes\n", what, data.size());
    std::abort();
}

struct expected {
    std::optional<std::string> class_, devpattern, constdev, port, interface;
    std::vector<std::pair<std::string, std::string>> selectors; // last line first
};

expected plain_reading(std::string_view data)
{
    expected e;
    data = data.substr(0, std::min(data.size(), hwalias::alias_file_max));
    data = data.substr(0, data.find('\0'));
    while (!data.empty()) {
        const std::size_t lf = data.find('\n');
        std::string_view line = data.substr(0, lf);
        data = lf == std::string_view::npos ? std::string_view{} : data.substr(lf + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key{line.substr(0, eq)};
        std::string_view value = line.substr(eq + 1);
        if (!value.empty() && value[0] == '"') {
            value.remove_prefix(1);
            value = value.substr(0, value.find('"'));
        }
        if (key == "class")
            e.class_ = value;
        else if (key == "dev")
            e.devpattern = value;
        else if (key == "devname")
            e.constdev = value;
        else if (key == "port")
            e.port = value;
        else if (key == "interface")
            e.interface = value;
        else
            e.selectors.insert(e.selectors.begin(), {key, std::string(value)});
    }
    return e;
}

// A directory of its own for the alias file, made once and removed at the end; never
// destroyed, so that the removal at exit can still name it.
const std::string& alias_dir()
{
    static const std::string* dir = [] {
        auto* made = new std::string("/tmp/hwalias-parse-fuzz.XXXXXX");
        if (::mkdtemp(made->data()) == nullptr)
            std::abort();
        ::setenv("HOME", made->c_str(), 1); // no home alias file is ever read
        std::atexit([] {
            ::unlink((alias_dir() + "/a.conf").c_str());
            ::rmdir(alias_dir().c_str());
        });
        return made;
    }();
    return *dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const std::string path = alias_dir() + "/a.conf";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::abort();
        ::close(fd);
    }
    hwalias::alias_settings set;
    hwalias::selector_list sel;
    std::string opened;
    const int result = hwalias::parse(alias_dir(), "a", set, sel.list, &opened);
    if (result != (size == 0 ? -2 : 0) || opened != path)
        differ("result", data);
    const expected want = plain_reading(data);
    if (set.class_ != want.class_ || set.devpattern != want.devpattern ||
        set.constdev != want.constdev || set.port != want.port || set.interface != want.interface)
        differ("settings", data);
    std::size_t n = 0;
    for (const devinfo* s = sel.list.head; s != nullptr; s = s->next, ++n)
        if (n >= want.selectors.size() || want.selectors[n].first != s->name ||
            want.selectors[n].second != s->value)
            differ("selectors", data);
    if (n != want.selectors.size())
        differ("number of selectors", data);
    return 0;
}
