// Opening, holding and configuring the serial line, and sending the message.
#include "line.hpp"

#include "signals.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace portcall {

int open_line(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // Started with standard input, output or error closed, the line would take that number and
    // record lines would go back to the device: keep it above them.
    if (fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        ::close(fd);
        if (high < 0)
            return -1;
        fd = high;
    }
    // O_NONBLOCK was for the open only (it does not wait for the modem lines): every later
    // read and write blocks. A failure is not looked at; the run goes on.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool hold_line(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void release_line(int fd)
{
    (void)::flock(fd, LOCK_UN);
}

termios line_settings(const termios& old, speed_t speed)
{
    termios tp = old;
    tp.c_cflag = speed | CS8 | CREAD | CLOCAL;
    tp.c_oflag = 0;
    tp.c_lflag = 0;
    tp.c_iflag = line_input_flags;
    // VMIN 0 with VTIME 0, as programs that poll the line leave it (and the driver keeps it
    // until the adapter is unplugged), would make every read return at once: reads wait for a
    // byte instead. VMIN 0 with VTIME above 0 is a quiet limit set on purpose and stays.
    if (tp.c_cc[VMIN] == 0 && tp.c_cc[VTIME] == 0)
        tp.c_cc[VMIN] = 1;
    (void)cfsetospeed(&tp, speed);
    (void)cfsetispeed(&tp, speed);
    return tp;
}

std::optional<std::chrono::milliseconds> quiet_limit(const termios& tp)
{
    if (tp.c_cc[VMIN] > 0)
        return std::nullopt;
    return std::chrono::milliseconds(100 * tp.c_cc[VTIME]);
}

bool apply_line_settings(int fd, const termios& tp)
{
    (void)tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tp) != 0)
        return false;
    // Bytes that came in between the flush and the new settings went through the line
    // discipline the adapter had: canonical mode swallows 0x1A (the suspend character) and
    // turns CR into LF, a raw one keeps every CR. None of them may start the first record.
    (void)tcflush(fd, TCIFLUSH);
    return true;
}

bool restore_line_settings(int fd, const termios& old)
{
    return tcsetattr(fd, TCSANOW, &old) == 0;
}

std::string build_message(const char* const words[], int count, bool with_preamble)
{
    std::string message;
    if (with_preamble)
        message.append(preamble, sizeof preamble);
    for (int i = 0; i < count; ++i) {
        message += words[i];
        message += '\r';
    }
    return message;
}

bool send_message(int fd, const std::string& message)
{
    std::size_t written = 0;
    return write_unless_stopped(fd, message.data(), message.size(), written);
}

} // namespace portcall
