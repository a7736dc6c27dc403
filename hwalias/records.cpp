// The library's records: they come from malloc() because C callers own and free them.
#include "internal.hpp"

#include <cstdlib>
#include <cstring>

namespace hwalias {

char* copy_text(std::string_view s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p == nullptr)
        std::abort();
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

dev* dev_new()
{
    dev* d = static_cast<dev*>(std::calloc(1, sizeof(dev)));
    if (d == nullptr)
        std::abort();
    d->class_ = "usb";
    return d;
}

void release_devs(dev_head& devs) noexcept
{
    while (dev* d = devs.head) {
        devs.head = d->next;
        while (devinfo* i = d->info.head) {
            d->info.head = i->next;
            std::free(const_cast<char*>(i->value)); // the name is a constant text
            std::free(i);
        }
        while (devname* n = d->devnames.head) {
            d->devnames.head = n->next;
            std::free(n->dev);
            std::free(n->devname);
            std::free(n);
        }
        std::free(d);
    }
}

void release_selectors(devinfo_head& sel) noexcept
{
    while (devinfo* i = sel.head) {
        sel.head = i->next;
        std::free(const_cast<char*>(i->name));
        std::free(const_cast<char*>(i->value));
        std::free(i);
    }
}

} // namespace hwalias
