// Column extraction: selectors compiled once into matchers, and the per-line work that turns one
// input line into one output line of copied fields and selected values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace colsift {

// What the scanf-style engine does at one position of a selector.
enum class step_kind : std::uint8_t {
    literal,  // bytes that must match the field (after white space, when `skip` is set)
    percent,  // %%: skips white space, then matches one '%'
    chars,    // %c
    string,   // %s
    scanset,  // %[...]
    integer,  // %d %i %u %o %x %X %p
    floating, // %a %e %f %g and their upper-case forms
};

struct step {
    step_kind kind = step_kind::literal;
    bool skip = false;           // a white-space directive came before this step
    bool suppress = false;       // '*': the conversion is scanned but not assigned
    bool pointer = false;        // %p also accepts "(nil)"
    bool not_in = false;         // %[^...]
    int width = -1;              // maximum field width; -1 when none was given
    int base = 0;                // integer conversions: 0 (%i), 8, 10 or 16
    std::string text;            // literal bytes
    std::array<bool, 256> set{}; // scanset members
};

// One compiled selector. `steps` ends with the assigning conversion: what follows it cannot
// change whether or what is assigned, so it is checked when compiling and then dropped.
struct selector {
    std::string text;        // the selector as given on the command line
    std::vector<step> steps; // up to and including the assigning conversion
    bool assigns = false;    // false: the selector never assigns, its column is always "Miss"
    char conversion = 0;     // the assigning conversion's letter ('s', '[', 'd', ...)
    std::size_t conv_begin = 0, conv_end = 0; // where that conversion sits in `text`
    int first_byte = -1;       // a field must start with this byte to match; -1: any field
    bool label_string = false; // the common shape: literal text, then %s with no width
    std::string label;         // that literal text
};

// Compiles a selector. Returns false, with the reason in `why`, for a selector that colsift
// refuses: more than one assigning conversion, %n, positional arguments, wide or allocating
// conversions, an unknown or unterminated conversion.
bool compile_selector(std::string_view text, selector& out, std::string& why);

// Applies a compiled selector to one field, as sscanf(field, selector, buf) would. Returns true
// when the assigning conversion assigns; `value` is then the text it consumed inside `field`.
bool match_field(const selector& sel, std::string_view field, std::string_view& value);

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
    sifter(int cpy, std::vector<selector> selectors);

    // Appends the output line for one input line. `text` is the line with its newline, if it
    // has one, and ends before the line's first zero byte.
    void sift_line(std::string_view text, out_buffer& out);

  private:
    int cpy_;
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
