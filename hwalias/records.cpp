// The library's records: they come from malloc() because C callers own and free them.
#include "internal.hpp"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace hwalias {

// Every allocation failure in this file ends here, so callers such as copy_text() need no error
// path.
void out_of_memory() noexcept
{
    // Fixed text and a plain write() need no further allocation; the size less one leaves out the
    // closing zero byte.
    constexpr char message[] = "hwalias: out of memory\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
}

// Copies by length, so `s` need not end in a zero byte; the result is released with free().
char* copy_text(std::string_view s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p == nullptr)
        out_of_memory();
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

dev* dev_new()
{
    dev* d = new_record<dev>();
    d->class_ = "usb";
    return d;
}

void release_devnames(devname_head& nodes) noexcept
{
    // The head moves on before the record is freed, so no freed record is read and the list ends
    // empty.
    while (devname* n = nodes.head) {
        nodes.head = n->next;
        std::free(n->dev);
        std::free(n->devname);
        std::free(n);
    }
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
        release_devnames(d->devnames);
        std::free(d);
    }
}

// Unlike release_devs(), this frees the names too, so both texts of each selector must come from
// malloc().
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
