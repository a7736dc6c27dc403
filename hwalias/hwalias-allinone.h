/* hwalias-allinone.h: device aliases to device nodes. Single-threaded. Records and texts
 * come from malloc() and the library never frees them; hwalias_get()'s text is the caller's.
 *
 * An alias file /etc/hwalias.d/NAME.conf (or $HOME/.hwalias.d/NAME.conf) names the USB device
 * an alias stands for; the lookups scan /sys/bus/usb/devices for it and hand back one of its
 * device nodes. */
#ifndef HWALIAS_ALLINONE_H
#define HWALIAS_ALLINONE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HWALIAS_NOTHROW noexcept
extern "C" {
#else
#define HWALIAS_NOTHROW
#endif

/* The calls declared here are the shared library's whole interface: it is built with hidden
 * visibility, and these declarations alone make their definitions visible. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* One attribute of a device, or one selector of an alias file. In a scan result `name` is a
 * constant text of the library (never free it) and `value` is the record's own malloc() copy;
 * in a selector list both are the record's own copies. */
struct devinfo {
    const char* name;
    const char* value;
    struct devinfo* next;
};

struct devinfo_head {
    struct devinfo* head; /* first record, or NULL */
};

/* One device node found below a device directory. `dev` and `devname` are the record's own
 * malloc() copies (`dev` is NULL when the directory's "dev" file cannot be opened); `type` is
 * a constant text: "b" block device, "c" character device, "f" anything else under /dev. */
struct devname {
    char* dev;
    char* devname;
    const char* type;
    int32_t pos; /* length of the path of the directory that holds the node's "dev" */
    struct devname* next;
};

struct devname_head {
    struct devname* head;
};

/* One USB device that passed the selectors; it has at least one node. */
struct dev {
    struct devinfo_head info;     /* its attributes, "idVendor" first when present */
    struct devname_head devnames; /* its nodes, the one found last first */
#ifdef __cplusplus
    const char* class_; /* "class" to C callers, a keyword in C++: same type, same place */
#else
    const char* class;
#endif
    struct dev* next;
};

struct dev_head {
    struct dev* head;
};

/* Scans /sys/bus/usb/devices and puts every device whose attributes satisfy all selectors of
 * `sel` at the head of `result` (the caller initialises it). The new records are the caller's.
 * Returns 0. */
int hwalias_usb_scan(struct dev_head* result, const struct devinfo_head* sel) HWALIAS_NOTHROW;
/* The same as hwalias_usb_scan(). */
int hwalias_dev_scan(struct dev_head* result, const struct devinfo_head* sel) HWALIAS_NOTHROW;

/* Resolves `devname` (not NULL). -1: no usable alias file, buf holds the argument and constbuf
 * is untouched; 0: resolved to nothing, buf holds the argument; n > 0: devices matched, buf
 * holds the node ("/dev/NODE" when the argument began with "/dev/", else NODE). For results
 * of 0 or more, constbuf (when not NULL, constsize at least 1) receives the alias file's
 * "devname" value, or the empty text. Never overruns buf or constbuf: texts are cut to fit. */
int hwalias_lookup2(char* buf, size_t bufsize, char* constbuf, size_t constsize,
                    const char* devname) HWALIAS_NOTHROW;
/* hwalias_lookup2() without constbuf. */
int hwalias_lookup(char* buf, size_t bufsize, const char* devname) HWALIAS_NOTHROW;
/* The resolved node, or the argument itself, whole, in a new malloc() text that the caller
 * owns. */
char* hwalias_get(const char* devname) HWALIAS_NOTHROW;

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* HWALIAS_ALLINONE_H */
