// Owners for descriptors and directory streams: they close what they hold when they go away.
#pragma once

#include <memory>
#include <utility>

#include <dirent.h>
#include <unistd.h>

namespace common {

// Holds one file descriptor; closes it in its destructor, moves but never copies.
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct dir_closer {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

} // namespace common
