// Opening and configuring the serial line, and sending the message.
#include "line.hpp"

#include "io.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace portcall {
namespace {

// Input flags assigned whole: ignore breaks, framing errors and carriage returns, strip bit 7,
// XON/XOFF output flow control; no parity check, no input mapping, no XOFF sent by the host.
constexpr tcflag_t input_flags = 0xffffeda7;

} // namespace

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
    // Every later read and write blocks; the flags read play no part.
    (void)fcntl(fd, F_GETFL);
    (void)fcntl(fd, F_SETFL, O_RDWR);
    return fd;
}

termios line_settings(const termios& old, long speed)
{
    termios tp = old;
    tp.c_cflag = static_cast<tcflag_t>(speed) | CS8 | CREAD | CLOCAL;
    tp.c_oflag = 0;
    tp.c_lflag = 0;
    tp.c_iflag = input_flags;
    (void)cfsetospeed(&tp, static_cast<speed_t>(speed));
    (void)cfsetispeed(&tp, static_cast<speed_t>(speed));
    return tp;
}

bool apply_line_settings(int fd, const termios& tp)
{
    (void)tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &tp) == 0;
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
    return common::write_all(fd, message.data(), message.size());
}

} // namespace portcall
