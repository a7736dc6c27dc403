// The time of one alias lookup on a machine with 200 USB devices, by the full scan and by the
// lookup that reads only what it needs, with and without entry types in the directory
// listings. The machine: a root hub, four 7-port hubs, 28 hubs behind them and 167 FTDI serial
// adapters behind those, laid out as Linux lays out sysfs (attribute files, endpoints, ports,
// tty class devices and the links between them).
//
//   hwalias_bench [benchmark options]      the timings
//   hwalias_bench --lookups N full_scan|needed_only|by_port
//                                          builds the machine and runs N lookups, for counting
//                                          the files a lookup opens (run.sh does it under strace);
//                                          by_port: the needed-only lookup of an alias that names
//                                          one port of an adapter by its place and interface
#include "internal.hpp"

#include "files.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <stdlib.h>

namespace {

constexpr int device_count = 200;
const std::string controller = "devices/pci0000:00/0000:00:14.0";

// Writes a generated machine below its root directory as Linux lays out sysfs; link targets are
// given from the root. Any failure ends the benchmark: timings of a half-built tree mean nothing.
class machine_tree {
  public:
    explicit machine_tree(std::filesystem::path root) : root_(std::move(root)) {}
    void dir(const std::string& path) { std::filesystem::create_directories(root_ / path); }
    void file(const std::string& path, const std::string& content)
    {
        std::ofstream out{root_ / path, std::ios::binary};
        out << content << '\n';
        if (!out)
            fail(path);
    }
    void link(const std::string& path, const std::string& target)
    {
        const auto from = std::filesystem::path(path).parent_path();
        std::filesystem::create_directories(root_ / from);
        std::filesystem::create_symlink(std::filesystem::path(target).lexically_relative(from),
                                        root_ / path);
    }

  private:
    [[noreturn]] static void fail(const std::string& path)
    {
        std::fprintf(stderr, "hwalias_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::filesystem::path root_;
};

struct usb_device {
    std::string path, name, vendor, product, manufacturer, product_name, serial, driver;
    int devnum, ports;
};

void power(machine_tree& m, const std::string& path)
{
    m.dir(path + "/power");
    m.file(path + "/power/control", "auto");
    m.file(path + "/power/runtime_status", "active");
}

void endpoint(machine_tree& m, const std::string& path, const char* address, const char* type)
{
    const std::string ep = path + "/ep_" + address;
    m.dir(ep);
    m.file(ep + "/bEndpointAddress", address);
    m.file(ep + "/type", type);
    m.file(ep + "/uevent", "DEVTYPE=usb_endpoint");
    power(m, ep);
}

// A device directory with its attributes and, for hubs, an interface with its ports.
void add_device(machine_tree& m, const usb_device& d, const std::string& port)
{
    const int minor = d.devnum - 1;
    m.dir(d.path);
    m.file(d.path + "/busnum", "1");
    m.file(d.path + "/devnum", std::to_string(d.devnum));
    m.file(d.path + "/dev", "189:" + std::to_string(minor));
    m.file(d.path + "/idVendor", d.vendor);
    m.file(d.path + "/idProduct", d.product);
    m.file(d.path + "/bcdDevice", "0600");
    m.file(d.path + "/bDeviceClass", d.ports > 0 ? "09" : "00");
    m.file(d.path + "/maxchild", std::to_string(d.ports));
    m.file(d.path + "/speed", "480");
    m.file(d.path + "/authorized", "1");
    if (!d.manufacturer.empty())
        m.file(d.path + "/manufacturer", d.manufacturer);
    m.file(d.path + "/product", d.product_name);
    if (!d.serial.empty())
        m.file(d.path + "/serial", d.serial);
    m.file(d.path + "/uevent",
           "MAJOR=189\nMINOR=" + std::to_string(minor) + "\nDEVTYPE=usb_device\nDRIVER=usb");
    power(m, d.path);
    endpoint(m, d.path, "00", "Control");
    m.link(d.path + "/subsystem", "bus/usb");
    m.link(d.path + "/driver", "bus/usb/drivers/usb");
    if (!port.empty())
        m.link(d.path + "/port", port);
    m.link("bus/usb/devices/" + d.name, d.path);

    const std::string intf = d.path + "/" + (d.name.starts_with("usb") ? "1-0" : d.name) + ":1.0";
    m.dir(intf);
    m.file(intf + "/bInterfaceClass", d.ports > 0 ? "09" : "ff");
    m.file(intf + "/bInterfaceNumber", "00");
    m.file(intf + "/uevent", "DEVTYPE=usb_interface\nDRIVER=" + d.driver);
    power(m, intf);
    endpoint(m, intf, "81", d.ports > 0 ? "Interrupt" : "Bulk");
    m.link(intf + "/subsystem", "bus/usb");
    m.link(intf + "/driver", "bus/usb/drivers/" + d.driver);
    m.link("bus/usb/devices/" + intf.substr(intf.rfind('/') + 1), intf);
    for (int p = 1; p <= d.ports; ++p) {
        const std::string port_dir = intf + "/" + d.name + "-port" + std::to_string(p);
        m.dir(port_dir);
        m.file(port_dir + "/connect_type", "hotplug");
        power(m, port_dir);
    }
}

// The serial side of an adapter: ttyUSBn below its interface, and the tty class device.
void add_tty(machine_tree& m, const usb_device& d, int n)
{
    const std::string tty = "ttyUSB" + std::to_string(n);
    const std::string port = d.path + "/" + d.name + ":1.0/" + tty;
    m.dir(port);
    m.file(port + "/port_number", "0");
    m.file(port + "/latency_timer", "16");
    m.link(port + "/subsystem", "bus/usb-serial");
    m.link(port + "/driver", "bus/usb-serial/drivers/ftdi_sio");
    const std::string node = port + "/tty/" + tty;
    m.dir(node);
    m.file(node + "/dev", "188:" + std::to_string(n));
    m.file(node + "/uevent", "MAJOR=188\nMINOR=" + std::to_string(n) + "\nDEVNAME=" + tty);
    power(m, node);
    m.link(node + "/device", port);
    m.link(node + "/subsystem", "class/tty");
    m.link("class/tty/" + tty, node);
}

std::string port_of(const usb_device& hub, int p)
{
    const std::string intf = hub.name.starts_with("usb") ? "1-0:1.0" : hub.name + ":1.0";
    return hub.path + "/" + intf + "/" + hub.name + "-port" + std::to_string(p);
}

void write_machine(const std::filesystem::path& dest)
{
    machine_tree m{dest};
    for (const char* d : {"bus/usb/devices", "bus/usb/drivers/usb", "bus/usb/drivers/hub",
                          "bus/usb/drivers/ftdi_sio", "bus/usb-serial/drivers/ftdi_sio",
                          "class/tty", controller.c_str()})
        m.dir(d);
    // 1 root hub + 4 hubs + 28 hubs; the rest are adapters, up to 6 behind each hub.
    int adapters = device_count - 1 - 4 - 4 * 7;
    int devnum = 1, ttys = 0;
    const usb_device root{
        controller + "/usb1",   "usb1",         "1d6b", "0002",   "Linux xhci-hcd",
        "xHCI Host Controller", "0000:00:14.0", "hub",  devnum++, 4};
    add_device(m, root, "");
    for (int p = 1; p <= root.ports; ++p) {
        const std::string name = "1-" + std::to_string(p);
        const usb_device hub{root.path + "/" + name, name, "05e3", "0608",   "",
                             "USB2.0 Hub",           "",   "hub",  devnum++, 7};
        add_device(m, hub, port_of(root, p));
        for (int q = 1; q <= hub.ports; ++q) {
            const std::string sub_name = name + "." + std::to_string(q);
            const usb_device sub{hub.path + "/" + sub_name,
                                 sub_name,
                                 "05e3",
                                 "0608",
                                 "",
                                 "USB2.0 Hub",
                                 "",
                                 "hub",
                                 devnum++,
                                 7};
            add_device(m, sub, port_of(hub, q));
            for (int r = 1; r <= 6 && adapters > 0; ++r, --adapters) {
                const std::string dev_name = sub_name + "." + std::to_string(r);
                char serial[16];
                std::snprintf(serial, sizeof serial, "A9%06d", ttys);
                const usb_device adapter{
                    sub.path + "/" + dev_name, dev_name, "0403",     "6001",   "FTDI",
                    "FT232R USB UART",         serial,   "ftdi_sio", devnum++, 0};
                add_device(m, adapter, port_of(sub, r));
                add_tty(m, adapter, ttys++);
            }
        }
    }
}

// The generated machine, built once in a temporary directory, and an alias for one of its
// adapters.
struct bench_machine {
    std::string dir;
    hwalias::sources src;
    bench_machine()
    {
        char name[] = "/tmp/hwalias_bench.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("hwalias_bench: mkdtemp");
            std::exit(1);
        }
        dir = name;
        write_machine(dir + "/sys");
        std::filesystem::create_directories(dir + "/etc");
        std::ofstream{dir + "/etc/sensor1.conf"} << "idVendor=0403\nserial=A9000100\ndev=ttyUSB*\n";
        std::ofstream{dir + "/etc/sensor2.conf"} << "idVendor=0403\nport=1-3.4.5\ninterface=00\n";
        src = {dir + "/etc", dir + "/sys/bus/usb/devices", {::readdir, dir + "/dev"}};
    }
    ~bench_machine() { std::filesystem::remove_all(dir); }
    bench_machine(const bench_machine&) = delete;
    bench_machine& operator=(const bench_machine&) = delete;
};

bench_machine& machine()
{
    static bench_machine m;
    return m;
}

// One lookup of the alias sensor1 (one adapter by its serial number), found by `how`, with
// directory listings that report entry types or, as some filesystems give them, none (each
// entry's type then comes from lstat()); or of sensor2 (one adapter by its port and interface).
void BM_Lookup(benchmark::State& state, hwalias::scan_method how, bool entry_types,
               const char* alias = "/dev/sensor1")
{
    hwalias::sources src = machine().src;
    if (!entry_types)
        src.scan.next_entry = test_support::without_types;
    for (auto _ : state) {
        hwalias::answer a = hwalias::lookup(alias, src, how);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK_CAPTURE(BM_Lookup, full_scan, hwalias::scan_method::full_scan, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lookup, needed_only, hwalias::scan_method::needed_only, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lookup, full_scan_without_entry_types, hwalias::scan_method::full_scan, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lookup, needed_only_without_entry_types, hwalias::scan_method::needed_only,
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lookup, needed_only_by_port, hwalias::scan_method::needed_only, true,
                  "/dev/sensor2")
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--lookups") {
        const std::string how = argv[3];
        if (how != "full_scan" && how != "needed_only" && how != "by_port") {
            std::fprintf(stderr,
                         "usage: hwalias_bench --lookups N full_scan|needed_only|by_port\n");
            return 2;
        }
        const hwalias::sources& src = machine().src;
        const char* alias = how == "by_port" ? "/dev/sensor2" : "/dev/sensor1";
        std::string answer;
        for (int i = std::atoi(argv[2]); i > 0; --i)
            answer = hwalias::lookup(alias, src,
                                     how == "full_scan" ? hwalias::scan_method::full_scan
                                                        : hwalias::scan_method::needed_only)
                         .text;
        std::printf("%s\n", answer.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
