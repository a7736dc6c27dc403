// The least a query can cost: open the line, make it raw, send one word, read to 0x1A, print.
// The query benchmark sets portcall's time beside this one.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: query_floor DEV WORD\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) < 0)
        return 1;
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) < 0)
        return 1;
    char word[256];
    const int n = std::snprintf(word, sizeof word, "%s\r", argv[2]);
    if (write(fd, word, static_cast<size_t>(n)) != n)
        return 1;
    char buf[8192];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        const void* end = std::memchr(buf, 0x1a, static_cast<size_t>(r));
        const ssize_t keep = end ? static_cast<const char*>(end) - buf : r;
        if (write(1, buf, static_cast<size_t>(keep)) != keep)
            return 1;
        if (end)
            return 0;
    }
    return 1;
}
