/* The alias library used from C: the header compiles as C, the records read as C structures
 * (their "class" member included), and the caller frees what the scan hands over by walking
 * the lists. Runs in a sandbox where /sys is the laptop machine's tree and /etc/hwalias.d
 * holds sensor1.conf (serial=A979L8FK, devname=board). */
#include "hwalias-allinone.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

/* Attribute names are constant texts of the library; everything else is the caller's. */
static void free_devs(struct dev_head* devs)
{
    while (devs->head != NULL) {
        struct dev* d = devs->head;
        devs->head = d->next;
        while (d->info.head != NULL) {
            struct devinfo* i = d->info.head;
            d->info.head = i->next;
            free((void*)i->value);
            free(i);
        }
        while (d->devnames.head != NULL) {
            struct devname* n = d->devnames.head;
            d->devnames.head = n->next;
            free(n->dev);
            free(n->devname);
            free(n);
        }
        free(d);
    }
}

static int count(const struct dev* d)
{
    int n = 0;
    for (; d != NULL; d = d->next)
        ++n;
    return n;
}

int main(void)
{
    char buf[64];
    char constbuf[16];
    char* text;
    struct devinfo serial = {"serial", "A979L8FK", NULL};
    struct devinfo_head sel = {&serial};
    struct devinfo_head none = {NULL};
    struct dev_head found = {NULL};
    const char* long_path =
        "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";

    check(hwalias_lookup2(buf, sizeof buf, constbuf, sizeof constbuf, "/dev/sensor1") == 1,
          "lookup2 result");
    check(strcmp(buf, "/dev/ttyUSB0") == 0, "lookup2 node");
    check(strcmp(constbuf, "board") == 0, "lookup2 devname");
    check(hwalias_lookup(buf, sizeof buf, "/dev/ttyS0") == -1, "lookup without alias file");
    check(strcmp(buf, "/dev/ttyS0") == 0, "lookup gives the argument back");
    text = hwalias_get("sensor1");
    check(text != NULL && strcmp(text, "ttyUSB0") == 0, "get");
    free(text);
    /* Longer than any fixed buffer of the caller's: handed back whole. */
    text = hwalias_get(long_path);
    check(text != NULL && strcmp(text, long_path) == 0, "get gives long paths whole");
    free(text);
    check(hwalias_lookup(buf, sizeof buf, long_path) == -1 && strlen(buf) == sizeof buf - 1 &&
              strncmp(buf, long_path, sizeof buf - 1) == 0,
          "lookup cuts to the caller's buffer");

    check(hwalias_usb_scan(&found, &sel) == 0, "usb scan result");
    check(count(found.head) == 1, "usb scan finds the adapter");
    if (found.head != NULL) {
        check(strcmp(found.head->class, "usb") == 0, "class");
        check(strcmp(found.head->devnames.head->devname, "ttyUSB0") == 0, "node");
        check(strcmp(found.head->info.head->name, "idVendor") == 0, "attributes");
    }
    free_devs(&found);
    check(hwalias_dev_scan(&found, &none) == 0 && count(found.head) == 6, "dev scan");
    free_devs(&found);

    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
