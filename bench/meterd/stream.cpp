// The board of the logger benchmark: a pseudo-terminal that sends N records as fast as the line
// takes them, starting only once a reader has set the line up (so that its input flush drops
// none of them), and that ends when the reader has closed the line. The line is set to VMIN 0,
// VTIME 5: the reader's reads end after half a second of silence.
// Usage: meterd_stream N LINK   (LINK: a symbolic link to the device, removed at the end)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: meterd_stream N LINK\n", stderr);
        return 2;
    }
    const long records = std::atol(argv[1]);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        return 1;
    termios t{};
    tcgetattr(master, &t); // on a pseudo-terminal master these are the device end's settings
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    tcsetattr(master, TCSANOW, &t);
    if (symlink(ptsname(master), argv[2]) < 0) {
        perror(argv[2]);
        return 1;
    }

    // The reader flushes its input before it sets its own settings, which drop carriage returns.
    do
        usleep(1000);
    while (tcgetattr(master, &t) == 0 && !(t.c_iflag & IGNCR));

    std::string chunk;
    long sent = 0;
    while (sent < records) {
        chunk.clear();
        for (int i = 0; i < 2048 && sent < records; ++i, ++sent)
            chunk += "ID=" + std::to_string(sent) + " T=21.5 V_MCU=3.30\r\n\x1a";
        for (std::size_t done = 0; done < chunk.size();) {
            const ssize_t w = write(master, chunk.data() + done, chunk.size() - done);
            if (w < 0 && errno != EINTR)
                return 1;
            if (w > 0)
                done += static_cast<std::size_t>(w);
        }
    }
    // Done once the reader has drained the line, gone quiet and closed it.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLHUP))
            break;
    }
    unlink(argv[2]);
    std::fprintf(stderr, "records=%ld\n", sent);
    return 0;
}
