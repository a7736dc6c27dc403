// The lookup: an alias file's selectors against the attached USB devices, one node chosen.
#include "internal.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace hwalias {
namespace {

constexpr std::string_view dev_prefix = "/dev/";

// The node a lookup answers with: without a pattern the first node of the first device, else
// the first matching node of the first device that has one. Null when there is none.
const char* chosen_node(const dev_head& devs, const std::optional<std::string>& devpattern)
{
    if (!devpattern)
        return devs.head != nullptr ? devs.head->devnames.head->devname : nullptr;
    for (const dev* d = devs.head; d != nullptr; d = d->next)
        if (const char* node = dev_match(d, devpattern->c_str()))
            return node;
    return nullptr;
}

// Puts `text` into buf, cut to bufsize - 1 characters, always terminated.
void put_text(char* buf, std::size_t bufsize, const std::string& text)
{
    if (bufsize == 0)
        return;
    const std::size_t n = std::min(text.size(), bufsize - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// Puts the "devname" value into constbuf: cut to constsize - 1 characters and padded with
// zero bytes, or, without a value, the empty text (only the first and last bytes are set).
void put_constdev(char* constbuf, std::size_t constsize, const std::optional<std::string>& value)
{
    if (constsize == 0)
        return;
    constbuf[0] = '\0';
    if (value)
        std::strncpy(constbuf, value->c_str(), constsize - 1);
    constbuf[constsize - 1] = '\0';
}

} // namespace

sources system_sources()
{
    return {"/etc/hwalias.d", "/sys/bus/usb/devices", {::readdir, "/dev"}};
}

answer lookup(const char* devname, const sources& src)
{
    answer a;
    a.text = devname;
    const std::string_view arg = devname;
    const bool prefixed = arg.starts_with(dev_prefix);
    const std::string name{prefixed ? arg.substr(dev_prefix.size()) : arg};

    std::optional<std::string> class_, devpattern;
    selector_list sel;
    if (parse(src.alias_dir, name, class_, devpattern, a.constdev, sel.list) != 0) {
        a.constdev.reset();
        return a;
    }
    dev_list devs;
    if (class_.value_or("usb") == "usb")
        usb_scan_dir(src.scan, &devs.list, &sel.list, src.usb_devices);
    const char* node = chosen_node(devs.list, devpattern);
    if (node == nullptr) {
        a.result = 0;
        return a;
    }
    a.text = std::string(prefixed ? dev_prefix : "") + node;
    a.result = count(devs.list.head);
    return a;
}

answer lookup(const char* devname)
{
    return lookup(devname, system_sources());
}

int lookup2(char* buf, std::size_t bufsize, char* constbuf, std::size_t constsize,
            const char* devname, const sources& src)
{
    const answer a = lookup(devname, src);
    put_text(buf, bufsize, a.text);
    if (a.result >= 0 && constbuf != nullptr)
        put_constdev(constbuf, constsize, a.constdev);
    return a.result;
}

} // namespace hwalias
