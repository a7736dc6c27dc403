// Column extraction on lines: the per-line work that turns one input line into one output line
// of copied fields and selected values, and the stream loop.
#pragma once

#include "selector.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace colsift {

// A growable output buffer written through raw pointers: room() makes space for n more bytes and
// returns where they go, commit() takes everything up to the given end.
class out_buffer {
  public:
    char* room(std::size_t n)
    {
        if (cap_ - size_ < n)
            grow(n);
        return data_.get() + size_;
    }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    std::string_view view() const { return {data_.get(), size_}; }
    void clear() { size_ = 0; }

  private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, cap_ = 0;
};

// The work of colsift on whole lines: copies the first `cpy` fields, then one column per
// selector holding the value of the last field it matched, or "Miss".
class sifter {
  public:
    sifter(long long cpy, std::vector<selector> selectors);

    // Appends the output line for one input line. `text` is the line with its newline, if it
    // has one, and ends before the line's first zero byte.
    void sift_line(std::string_view text, out_buffer& out);

  private:
    long long cpy_;
    std::vector<selector> sels_;
    std::vector<std::string_view> slots_;
    std::vector<std::uint32_t> by_first_; // selector numbers grouped by the byte a field needs
    std::array<std::uint32_t, 257> first_begin_{}; // group of byte b: [first_begin_[b], [b+1])
    std::vector<std::uint32_t> any_first_; // selectors that may match a field of any first byte
    std::array<bool, 256> may_match_{};    // some selector may match a field with this first byte
};

enum class stream_status { end_of_input, read_error, write_error };

// Reads lines from `in` until its end and writes their output lines to `out` in large blocks. A
// line of any length is one line. On a failed read the lines read so far, the unfinished one
// included, are still written; a failed write stops at once. errno tells why either failed.
stream_status sift_stream(sifter& s, int in, int out);

} // namespace colsift
