// The per-line work (line splitting, copying, offering fields to the selectors) and the
// block-wise stream loop.
#include "sift.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace colsift {

namespace {

// One read, retried when a signal interrupts it; the result is read()'s.
ssize_t read_retry(int fd, char* p, std::size_t n)
{
    ssize_t r;
    do
        r = ::read(fd, p, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Writes all n bytes, continuing short writes and retrying EINTR. False on an error (errno says
// which), with an unknown part of the bytes written.
bool write_all(int fd, const char* p, std::size_t n)
{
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

} // namespace

sifter::sifter(long long cpy, std::vector<selector> selectors)
    : cpy_(cpy), sels_(std::move(selectors)), slots_(sels_.size())
{
    for (int b = 0; b < 256; ++b) {
        first_begin_[b] = static_cast<std::uint32_t>(by_first_.size());
        for (std::uint32_t k = 0; k < sels_.size(); ++k)
            if (sels_[k].assigns && sels_[k].first_byte == b)
                by_first_.push_back(k);
    }
    first_begin_[256] = static_cast<std::uint32_t>(by_first_.size());
    for (int b = 0; b < 256; ++b)
        may_match_[b] = first_begin_[b] != first_begin_[b + 1];
    for (std::uint32_t k = 0; k < sels_.size(); ++k)
        if (sels_[k].assigns && sels_[k].first_byte < 0)
            any_first_.push_back(k);
    if (!any_first_.empty())
        may_match_.fill(true);
}

void out_buffer::grow(std::size_t n)
{
    const std::size_t cap = std::max(2 * cap_, size_ + n + 4096);
    std::unique_ptr<char[]> d(new char[cap]);
    if (size_)
        std::memcpy(d.get(), data_.get(), size_);
    data_ = std::move(d);
    cap_ = cap;
}

// Copies n bytes to w and returns the end: short texts, the usual fields and values, are copied
// inline with overlapping fixed-size moves instead of a library call.
[[gnu::always_inline]] inline char* put(char* w, const char* s, std::size_t n)
{
    if (n >= 4 && n <= 16) {
        if (n >= 8) {
            std::memcpy(w, s, 8);
            std::memcpy(w + n - 8, s + n - 8, 8);
        } else {
            std::memcpy(w, s, 4);
            std::memcpy(w + n - 4, s + n - 4, 4);
        }
    } else if (n > 0 && n < 4) {
        w[0] = s[0];
        w[n / 2] = s[n / 2];
        w[n - 1] = s[n - 1];
    } else if (n > 0)
        std::memcpy(w, s, n);
    return w + n;
}

// The state of one line while its fields are found: copies of the sifter's tables in locals, so
// that stores of output bytes through a char pointer do not force them to be read again.
struct line_work {
    long long cpy, i;
    char* w;
    const selector* sels;
    std::string_view* slots;
    const bool* may_match;
    const std::uint32_t *first_begin, *by_first, *any_begin, *any_end;
};

// One field of the line: copied when it is among the first `cpy` fields, then offered to every
// selector that can match a field starting with its first byte.
[[gnu::always_inline]] inline void take_field(line_work& lw, const char* begin, const char* end)
{
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (lw.i++ < lw.cpy) {
        lw.w = put(lw.w, begin, n);
        *lw.w++ = ' ';
    }
    const unsigned b = static_cast<unsigned char>(*begin);
    if (!lw.may_match[b]) // most fields: no selector can match them
        return;
    const std::string_view field(begin, n);
    std::string_view v;
    for (std::uint32_t j = lw.first_begin[b], to = lw.first_begin[b + 1]; j < to; ++j) {
        const std::uint32_t k = lw.by_first[j];
        const selector& sel = lw.sels[k];
        if (sel.label_string ? match_label_string(sel.label, field, v) : match_field(sel, field, v))
            lw.slots[k] = v;
    }
    for (const std::uint32_t* k = lw.any_begin; k != lw.any_end; ++k)
        if (match_field(lw.sels[*k], field, v))
            lw.slots[*k] = v;
}

// 0x80 in each byte of x that is a space; x holds eight bytes, the lowest address lowest.
constexpr std::uint64_t space_bits(std::uint64_t x)
{
    constexpr std::uint64_t spaces = 0x2020202020202020, low7 = 0x7f7f7f7f7f7f7f7f;
    const std::uint64_t t = x ^ spaces;
    return ~(((t & low7) + low7) | t | low7);
}

inline std::uint64_t load_word(const char* q)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t x;
        std::memcpy(&x, q, 8);
        return x;
    } else {
        std::uint64_t x = 0;
        for (int k = 7; k >= 0; --k)
            x = x << 8 | static_cast<unsigned char>(q[k]);
        return x;
    }
}

void sifter::sift_line(std::string_view text, out_buffer& out)
{
    static constexpr std::string_view miss = "Miss";
    for (auto& s : slots_)
        s = miss;
    // The copied fields, each with one space after it, take at most the line's size plus one.
    line_work lw{cpy_,
                 0,
                 out.room(text.size() + 1),
                 sels_.data(),
                 slots_.data(),
                 may_match_.data(),
                 first_begin_.data(),
                 by_first_.data(),
                 any_first_.data(),
                 any_first_.data() + any_first_.size()};
    const char* const end = text.data() + text.size();
    const char* start = text.data(); // where the next field may start
    const char* q = start;
    for (; end - q >= 8; q += 8)
        for (std::uint64_t y = space_bits(load_word(q)); y; y &= y - 1) {
            const char* sp = q + (std::countr_zero(y) >> 3);
            if (sp != start)
                take_field(lw, start, sp);
            start = sp + 1;
        }
    for (; q != end; ++q)
        if (*q == ' ') {
            if (q != start)
                take_field(lw, start, q);
            start = q + 1;
        }
    if (start != end)
        take_field(lw, start, end);
    char* w = lw.w;
    out.commit(w);

    std::size_t n = 1;
    for (const auto& s : slots_)
        n += s.size() + 1;
    w = out.room(n);
    for (const auto& s : slots_) {
        w = put(w, s.data(), s.size());
        *w++ = ' ';
    }
    *w++ = '\n';
    out.commit(w);
}

stream_status sift_stream(sifter& s, int in, int out)
{
    constexpr std::size_t block = 256 * 1024;    // one read(2) at most
    constexpr std::size_t flush_at = 256 * 1024; // output gathered before one write
    std::vector<char> buf(2 * block);
    out_buffer obuf;
    obuf.room(flush_at + 65536);
    std::size_t have = 0;       // bytes in buf, from its start
    std::size_t searched = 0;   // bytes of buf already searched for a newline
    std::size_t nul = SIZE_MAX; // offset of the first zero byte in buf[0, have), if any
    int read_errno = 0;

    for (;;) {
        if (buf.size() - have < block)
            buf.resize(have < block ? 2 * block : 2 * have); // a long line: make room for it
        const ssize_t n = read_retry(in, buf.data() + have, buf.size() - have);
        if (n < 0)
            read_errno = errno;
        if (n <= 0)
            break;
        if (nul == SIZE_MAX) {
            const void* z = std::memchr(buf.data() + have, '\0', static_cast<std::size_t>(n));
            if (z)
                nul = static_cast<std::size_t>(static_cast<const char*>(z) - buf.data());
        }
        have += static_cast<std::size_t>(n);

        std::size_t line = 0; // start of the first line not yet sifted
        while (const void* nl = std::memchr(buf.data() + searched, '\n', have - searched)) {
            const std::size_t next =
                static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
            std::size_t stop = next;
            if (nul < next) { // the text ends at the zero byte, newline and all
                stop = nul;
                const void* z = std::memchr(buf.data() + next, '\0', have - next);
                nul = z ? static_cast<std::size_t>(static_cast<const char*>(z) - buf.data())
                        : SIZE_MAX;
            }
            s.sift_line(std::string_view(buf.data() + line, stop - line), obuf);
            line = searched = next;
        }
        searched = have;
        if (line > 0) {
            std::memmove(buf.data(), buf.data() + line, have - line);
            have -= line;
            searched -= line;
            if (nul != SIZE_MAX)
                nul -= line;
        }
        if (obuf.view().size() >= flush_at) {
            if (!write_all(out, obuf.view().data(), obuf.view().size()))
                return stream_status::write_error;
            obuf.clear();
        }
    }
    if (have > 0) // the last line has no newline
        s.sift_line(std::string_view(buf.data(), nul < have ? nul : have), obuf);
    if (!obuf.view().empty() && !write_all(out, obuf.view().data(), obuf.view().size()))
        return stream_status::write_error;
    if (read_errno != 0) {
        errno = read_errno;
        return stream_status::read_error;
    }
    return stream_status::end_of_input;
}

} // namespace colsift
