// I/O loops that do not give up on short transfers or interrupted calls.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace common {

// Writes all n bytes, continuing short writes and retrying EINTR. Returns true when every byte
// is out; false on an error (errno tells which), with an unknown part of the data written.
// With `stop`, a write interrupted before any byte went out gives up (false, errno EINTR) once
// *stop is set: the data is then dropped whole, never cut.
inline bool write_all(int fd, const void* data, std::size_t n,
                      const volatile std::sig_atomic_t* stop = nullptr) noexcept
{
    const char* p = static_cast<const char*>(data);
    const char* const start = p;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno != EINTR)
                return false;
            if (stop && *stop && p == start)
                return false;
            continue;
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
