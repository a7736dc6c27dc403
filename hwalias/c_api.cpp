// The five public C calls of hwalias-allinone.h: the scans and the lookups on the running
// system's directories.
#include "hwalias-allinone.h"

#include "internal.hpp"

extern "C" {

int hwalias_usb_scan(struct dev_head* result, const struct devinfo_head* sel) noexcept
{
    const hwalias::sources src = hwalias::system_sources();
    return hwalias::usb_scan_dir(src.scan, result, sel, src.usb_devices);
}

int hwalias_dev_scan(struct dev_head* result, const struct devinfo_head* sel) noexcept
{
    return hwalias_usb_scan(result, sel);
}

int hwalias_lookup2(char* buf, size_t bufsize, char* constbuf, size_t constsize,
                    const char* devname) noexcept
{
    return hwalias::lookup2(buf, bufsize, constbuf, constsize, devname, hwalias::system_sources());
}

int hwalias_lookup(char* buf, size_t bufsize, const char* devname) noexcept
{
    return hwalias_lookup2(buf, bufsize, nullptr, 0, devname);
}

char* hwalias_get(const char* devname) noexcept
{
    // The whole text: device paths (under /dev/serial/by-id/, for one) are often long, and a
    // cut one would name another file or none.
    return hwalias::copy_text(hwalias::lookup(devname).text);
}

} // extern "C"
