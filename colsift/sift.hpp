// Splitting input into lines and fields, many bytes at a time, and taking out of each line its
// first fields and the values of the selectors. stream.hpp feeds it what is read.
#pragma once

#include "scan.hpp"
#include "selector.hpp"
#include "stream.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace colsift {

// The work of colsift on a stream of lines: per line, its first `cpy` fields as they are, then
// one column per selector holding the value of the last field it matched, or "Miss". The input
// comes in pieces as it is read; the bytes of the unfinished line stay where they were given
// until moved() tells where they went.
class sifter {
  public:
    // Bytes past the end of each piece that may be read (never used as input).
    static constexpr std::size_t pad = 64;

    sifter(long long cpy, std::vector<selector> selectors, scan_path path = fastest_path());
    sifter(const sifter&) = delete; // its tables point into itself
    sifter& operator=(const sifter&) = delete;

    // Sifts the piece [from, to), which follows the earlier pieces in the same buffer, the
    // unfinished line's bytes included, and reserves `pad` readable bytes after `to`.
    void take(const char* from, const char* to, out_buffer& out);
    // The input ended at `end`: an unfinished line is sifted as a whole line.
    void finish(const char* end, out_buffer& out);
    // Where the unfinished line starts (null before any input): earlier bytes are not needed.
    const char* line_start() const { return line_; }
    // The bytes [old_begin, old_begin + n] now lie at new_begin.
    void moved(const char* old_begin, std::size_t n, const char* new_begin);

  private:
    struct slot {
        const char* p;
        std::size_t n;
    };
    struct label_matcher { // a `label_string` selector, for match_label()
        label_key key;
        const selector* sel;
        slot* dest; // its column
    };
    // The selectors that may match a field starting with one byte: the first label selector in
    // place, and a flag for any others.
    struct alignas(64) group {
        label_matcher first{{0, 0, SIZE_MAX}, nullptr, nullptr}; // none: no field is that long
        const label_matcher *more_begin = nullptr, *more_end = nullptr; // further ones, in labels_
        bool others = false; // selectors that need the step engine may match it too
        bool more = false;   // more_begin != more_end or others
        bool slow = false;   // more, or the first label is longer than eight bytes
    };

    template <bool plain>
    const char* walk(const char* base, std::size_t n, const char* to, out_buffer& out);
    void copy_first(const std::uint64_t* mask, const char* word, std::uint64_t m,
                    const std::uint64_t* masks_end, out_buffer& out);
    void copy_first_from(const char* base, std::size_t n, const char* p, out_buffer& out);
    const char* skip_line(const char* x, const char* to, out_buffer& out);
    void offer(const char* f, const char* e);
    void offer_plain(const char* f, const char* y);
    void offer_plain_slow(const group& g, const char* f, const char* y);
    void offer_to_others(const char* f, const char* e);
    void end_line(out_buffer& out, const char* next);
    void end_line_slow(out_buffer& out, const char* next);

    long long cpy_;
    std::vector<selector> sels_;
    std::vector<slot> slots_;
    std::size_t columns_room_; // output room for the columns, each of up to 16 bytes, and a newline
    std::array<group, 256> groups_{};   // by the byte that a field must start with
    std::vector<label_matcher> labels_; // label selectors after the first of their group
    std::vector<std::uint32_t> others_; // selectors that need the step engine
    scan_tables tables_;             // the first two bytes of the fields that a selector may match
    scan_fn scan_one_, scan_two_;    // the scan that tests a field's first byte, its first two
    std::size_t marked_in_vain_ = 0; // fields of the last piece marked but taken by no label
    std::vector<std::uint64_t> masks_; // a piece's masks, three per 64 bytes, then an empty word
    bool plain_ = false; // the piece has no control characters but newlines and zero bytes

    // The unfinished line.
    const char* line_ = nullptr;    // its first byte
    const char* start_ = nullptr;   // while copying: where the next field starts, or spaces
    const char* pending_ = nullptr; // a field to offer whose end has not been scanned yet
    long long fields_ = 0;          // fields copied
    bool copying_;                  // its first fields are being copied
    bool skipping_ = false;         // its text ended at a zero byte: the rest is ignored
};

} // namespace colsift
