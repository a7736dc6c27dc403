// Buffers and the read/write loop of colsift, on common's I/O loops (see stream.hpp).
#include "stream.hpp"

#include "io.hpp"
#include "sift.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace colsift {

out_buffer::out_buffer(int fd)
    : fd_(fd), data_(new char[(fd < 0 ? 4096 : write_size) + slack]), w_(data_.get()),
      lim_(data_.get() + (fd < 0 ? 4096 : write_size))
{
}

void out_buffer::append(const char* s, std::size_t n)
{
    if (w_ > lim_ || static_cast<std::size_t>(lim_ - w_) < n) {
        const std::size_t size = static_cast<std::size_t>(w_ - data_.get());
        const std::size_t cap = static_cast<std::size_t>(lim_ - data_.get());
        if (fd_ < 0) { // in memory: grow
            const std::size_t grown = std::max(2 * cap, size + n);
            std::unique_ptr<char[]> d(new char[grown + slack]);
            std::memcpy(d.get(), data_.get(), size);
            data_ = std::move(d);
            w_ = data_.get() + size;
            lim_ = data_.get() + grown;
        } else {
            flush();
            if (n > cap) { // too long for the buffer: straight out
                if (error_ == 0 && !common::write_all(fd_, s, n))
                    error_ = errno;
                return;
            }
        }
    }
    std::memcpy(w_, s, n);
    w_ += n;
}

bool out_buffer::flush()
{
    if (fd_ < 0)
        return true;
    const char* const begin = data_.get();
    if (error_ == 0 && w_ != begin &&
        !common::write_all(fd_, begin, static_cast<std::size_t>(w_ - begin)))
        error_ = errno;
    w_ = data_.get();
    return error_ == 0;
}

namespace {

// The input buffer: a private anonymous mapping, so that it grows without a copy (mremap) and
// only pages that input was read into take memory. sifter::pad bytes past size() are readable.
class input_buffer {
  public:
    input_buffer() = default;
    input_buffer(const input_buffer&) = delete;
    input_buffer& operator=(const input_buffer&) = delete;
    ~input_buffer()
    {
        if (data_ != nullptr)
            munmap(data_, mapped_);
    }

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Sets the size; the bytes up to the smaller size are kept. False when memory is short.
    bool resize(std::size_t n)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        if (n > SIZE_MAX / 2) {
            errno = ENOMEM;
            return false;
        }
        const std::size_t bytes = (n + sifter::pad + page - 1) / page * page;
        void* p = data_ == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            return false;
        data_ = static_cast<char*>(p);
        mapped_ = bytes;
        size_ = n;
        return true;
    }

  private:
    char* data_ = nullptr;
    std::size_t mapped_ = 0, size_ = 0;
};

} // namespace

stream_status sift_stream(sifter& s, const read_fn& read, out_buffer& out, std::size_t block,
                          bool each_read)
{
    const std::size_t base_size = 2 * block; // a short line never needs more
    input_buffer buf;
    if (!buf.resize(base_size))
        return stream_status::no_memory;
    std::size_t have = 0; // bytes in buf, from its start
    int read_errno = 0;
    for (;;) {
        // Keep only the unfinished line, at the start: grow the buffer when it fills up, and
        // give a long line's memory back once it is done.
        const char* line = s.line_start();
        const std::size_t keep =
            line == nullptr ? have : static_cast<std::size_t>(buf.data() + have - line);
        if (buf.size() - have < block || (buf.size() > base_size && keep + block <= base_size)) {
            if (keep < have) {
                std::memmove(buf.data(), buf.data() + have - keep, keep);
                s.moved(buf.data() + have - keep, keep, buf.data());
                have = keep;
            }
            std::size_t size = base_size; // have is in memory: no overflow here
            while (size < have + block)
                size *= 2;
            const char* old = buf.data();
            if (size != buf.size() && !buf.resize(size)) {
                const int no_memory = errno;
                out.flush(); // the lines before this one
                errno = no_memory;
                return stream_status::no_memory;
            }
            if (buf.data() != old)
                s.moved(old, have, buf.data());
        }
        const ssize_t n = read(buf.data() + have, block);
        if (n < 0)
            read_errno = errno;
        if (n <= 0)
            break;
        s.take(buf.data() + have, buf.data() + have + n, out);
        have += static_cast<std::size_t>(n);
        if (each_read)
            out.flush(); // a failure shows in error() below
        if (out.error() != 0) {
            errno = out.error();
            return stream_status::write_error;
        }
    }
    s.finish(buf.data() + have, out);
    if (!out.flush()) {
        errno = out.error();
        return stream_status::write_error;
    }
    if (read_errno != 0) {
        errno = read_errno;
        return stream_status::read_error;
    }
    return stream_status::end_of_input;
}

stream_status sift_stream(sifter& s, int in, int out)
{
    out_buffer o(out);
    return sift_stream(
        s, [in](char* b, std::size_t n) { return common::read_retry(in, b, n); }, o, read_block,
        isatty(out) == 1);
}

} // namespace colsift
