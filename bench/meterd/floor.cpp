// The floor of the logger benchmark: the least a logger does per record. It reads the board's
// stream from the device named on the command line and writes one line per record to standard
// output, behind the same date, time and UT= prefix, until a read returns 0 or fails. With -iso
// the date and time are meterd -iso's RFC 3339 stamp with milliseconds and the zone's offset:
// the clock is read to the nanosecond, the rest worked out once per second.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const bool iso = argc == 3 && std::strcmp(argv[1], "-iso") == 0;
    if (argc != 2 && !iso) {
        std::fputs("usage: meterd_floor [-iso] DEVICE\n", stderr);
        return 2;
    }
    const char* device = argv[argc - 1];
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(device);
        return 1;
    }
    termios tp{};
    tcgetattr(fd, &tp);
    const cc_t vmin = tp.c_cc[VMIN], vtime = tp.c_cc[VTIME]; // a quiet line ends the run
    cfmakeraw(&tp);
    tp.c_iflag |= IGNCR;
    tp.c_cc[VMIN] = vmin;
    tp.c_cc[VTIME] = vtime;
    tcsetattr(fd, TCSANOW, &tp);

    std::string line, prefix;
    std::time_t last = -1;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\x1a') {
                line += buf[i];
                continue;
            }
            timespec now{};
            if (iso)
                clock_gettime(CLOCK_REALTIME, &now);
            else
                now.tv_sec = std::time(nullptr);
            const std::time_t t = now.tv_sec;
            if (t != last) {
                std::tm tm{};
                localtime_r(&t, &tm);
                char p[128];
                int len;
                if (iso) {
                    const long off = tm.tm_gmtoff / 60, abs_off = off < 0 ? -off : off;
                    len = std::snprintf(p, sizeof p,
                                        "%04d-%02d-%02dT%02d:%02d:%02d.000%c%02ld:%02ld UT=%lld ",
                                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                        tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', abs_off / 60,
                                        abs_off % 60, static_cast<long long>(t));
                } else {
                    len = std::snprintf(p, sizeof p, "%04d-%02d-%02d %2d:%02d:%02d UT=%lld ",
                                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                        tm.tm_min, tm.tm_sec, static_cast<long long>(t));
                }
                prefix.assign(p, static_cast<std::size_t>(len));
                last = t;
            }
            if (iso) { // the milliseconds, after the point behind the seconds
                const long ms = now.tv_nsec / 1'000'000;
                prefix[20] = static_cast<char>('0' + ms / 100);
                prefix[21] = static_cast<char>('0' + ms / 10 % 10);
                prefix[22] = static_cast<char>('0' + ms % 10);
            }
            line.insert(0, prefix);
            if (write(STDOUT_FILENO, line.data(), line.size()) < 0)
                return 1;
            line.clear();
        }
    }
    return 0;
}
