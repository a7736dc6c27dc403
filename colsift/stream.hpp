// Buffers and the read/write loop of colsift: output gathered into large writes, input read into
// a buffer that keeps the unfinished line, and the loop that hands each read to the sifter.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <sys/types.h>

namespace colsift {

class sifter;

// Output gathered in one buffer. With a descriptor it goes out in large writes, and a text too
// long for the buffer is written directly; without one (fd < 0) everything stays in memory.
class out_buffer {
  public:
    static constexpr std::size_t write_size = 256 * 1024; // the most it holds before a write
    static constexpr std::size_t slack = 32; // writable bytes past limit(), for fixed-size copies

    explicit out_buffer(int fd = -1);

    char* pos() const { return w_; }
    char* limit() const { return lim_; }
    void commit(char* end) { w_ = end; }
    void append(const char* s, std::size_t n);
    // Writes what is held. Returns false once a write has failed; error() is its errno, and
    // all output after it is dropped.
    bool flush();
    int error() const { return error_; }
    std::string_view view() const
    {
        return {data_.get(), static_cast<std::size_t>(w_ - data_.get())};
    }

  private:
    int fd_;
    int error_ = 0;
    std::unique_ptr<char[]> data_;
    char *w_, *lim_; // the write position and the end of the room, before the slack
};

enum class stream_status { end_of_input, read_error, write_error, no_memory };

// The most bytes asked of one read.
constexpr std::size_t read_block = 256 * 1024;

// Reads up to n bytes into buf, as read(2) does.
using read_fn = std::function<ssize_t(char* buf, std::size_t n)>;

// Sifts everything `read` gives until its end, `block` bytes at most per call, into `out`, and
// flushes it. A line of any length is one line, and memory holds the longest line plus a few
// blocks. On a failed read the lines read so far, the unfinished one included, are still
// written; a failed write stops at once. errno tells why either failed. no_memory: a line
// too long for the memory left; the lines before it are written. With `each_read`, the lines
// of each read are written before the next read, which may wait long for input.
stream_status sift_stream(sifter& s, const read_fn& read, out_buffer& out,
                          std::size_t block = read_block, bool each_read = false);

// The same from one descriptor to another. To a terminal, the lines of each read are written at
// once, so that a live source (tail -f) shows its lines as they come; elsewhere in large writes.
stream_status sift_stream(sifter& s, int in, int out);

} // namespace colsift
