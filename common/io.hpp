// I/O loops that do not give up on short transfers or interrupted calls.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace common {

// Writes all n bytes, continuing short writes and retrying EINTR. Returns true when every byte
// is out; false on an error (errno tells which), with an unknown part of the data written.
inline bool write_all(int fd, const void* data, std::size_t n) noexcept
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes all of `data` at offset `off` onward, continuing short writes and retrying EINTR.
inline bool pwrite_all(int fd, const void* data, std::size_t n, off_t off) noexcept
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        off += static_cast<off_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// One read that is retried when a signal interrupts it; the result is read()'s.
inline ssize_t read_retry(int fd, void* data, std::size_t n) noexcept
{
    ssize_t r;
    do
        r = ::read(fd, data, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// One read at offset `off`, retried when a signal interrupts it; the result is pread()'s.
inline ssize_t pread_retry(int fd, void* data, std::size_t n, off_t off) noexcept
{
    ssize_t r;
    do
        r = ::pread(fd, data, n, off);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace common
