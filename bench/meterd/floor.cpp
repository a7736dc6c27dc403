// The floor of the logger benchmark: the least a logger does per record. It reads the board's
// stream from the device named on the command line and writes one line per record to standard
// output, behind the same date, time and UT= prefix, until a read returns 0 or fails.
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: meterd_floor DEVICE\n", stderr);
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(argv[1]);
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
            const std::time_t t = std::time(nullptr);
            if (t != last) {
                std::tm tm{};
                localtime_r(&t, &tm);
                char p[64];
                const int len =
                    std::snprintf(p, sizeof p, "%04d-%02d-%02d %2d:%02d:%02d UT=%lld ",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, static_cast<long long>(t));
                prefix.assign(p, static_cast<std::size_t>(len));
                last = t;
            }
            line.insert(0, prefix);
            if (write(STDOUT_FILENO, line.data(), line.size()) < 0)
                return 1;
            line.clear();
        }
    }
    return 0;
}
