// Lines and fields in two stages. A scan path marks, 64 input bytes per 64-bit mask, the
// separators (spaces, newlines, zero bytes), the line ends, and the starts of fields that a
// selector may match; the walk then copies the first fields of each line and visits only those
// marked fields. Last, the stream loop, which reads into a buffer that holds one unfinished line.
#include "sift.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace colsift {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101, high_bits = 0x8080808080808080,
                        low7 = 0x7f7f7f7f7f7f7f7f;

// Input bytes per scan: the masks of one piece stay in the first-level cache.
constexpr std::size_t piece = 16 * 1024;

constexpr bool is_separator(char c)
{
    return c == ' ' || c == '\n' || c == '\0';
}

// 0x80 in each byte of x that is zero.
constexpr std::uint64_t zero_bytes(std::uint64_t x)
{
    return ~(((x & low7) + low7) | x | low7);
}

// The high bits of the eight bytes of m, as eight bits: byte k gives bit k.
constexpr std::uint64_t gather_high_bits(std::uint64_t m)
{
    return ((m >> 7) * 0x0102040810204080) >> 56;
}

// Stores the masks of a word from the bits of its separators, line ends and of the bytes that
// may start a marked field; `after_sep` carries whether the byte before the word was a separator.
[[gnu::always_inline]] inline void store_word(std::uint64_t* masks, std::uint64_t sep,
                                              std::uint64_t ends, std::uint64_t first,
                                              bool& after_sep)
{
    masks[0] = sep;
    masks[1] = ends;
    masks[2] = ~sep & ((sep << 1) | std::uint64_t{after_sep}) & first;
    after_sep = (sep >> 63) != 0;
}

// The scan paths. Each writes, for the 64-byte words that hold the n bytes at p, three masks
// per word: the separators (spaces, newlines, zero bytes), the line ends (newlines, zero bytes),
// and the field starts that may go to a selector. The portable and SSE2 paths mark every field
// start; AVX2 only those whose first byte b passes the nibble tables (low[b % 16] & high[b / 16]
// is not zero). Bits of the bytes past n are the caller's to clear. Each returns whether a
// control character other than a newline or a zero byte may be among the bytes: without one,
// the only white space in a field is the newline that ends a line's last field.

bool scan_portable(const char* p, std::size_t n, std::uint64_t* masks, const std::uint8_t*,
                   const std::uint8_t*, bool after_sep)
{
    std::uint64_t control = 0;
    for (std::size_t k = 0; 64 * k < n; ++k) {
        std::uint64_t sep = 0, ends = 0;
        for (unsigned j = 0; j < 8; ++j) {
            const std::uint64_t x = load_le(p + 64 * k + 8 * j);
            const std::uint64_t end = zero_bytes(x ^ ('\n' * ones)) | zero_bytes(x);
            sep |= gather_high_bits(end | zero_bytes(x ^ (' ' * ones))) << (8 * j);
            ends |= gather_high_bits(end) << (8 * j);
            // Below ' ' and no line end; the sum cannot carry into the next byte.
            control |= ~((x & low7) + (0x80 - ' ') * ones) & ~x & ~end;
        }
        store_word(masks + 3 * k, sep, ends, ~std::uint64_t{0}, after_sep);
    }
    return (control & high_bits) != 0;
}

#if defined(__x86_64__)

// SSE2 is part of every x86-64 processor.
struct sse2_scan {
    const __m128i space = _mm_set1_epi8(' '), newline = _mm_set1_epi8('\n');
    const __m128i below_space = _mm_set1_epi8(' ' - 1), zero = _mm_setzero_si128();
    __m128i control = zero;

    // The separator and line end bits of 16 bytes, at bit `shift` on.
    void operator()(const char* p, unsigned shift, std::uint64_t& sep, std::uint64_t& ends)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i end = _mm_or_si128(_mm_cmpeq_epi8(x, newline), _mm_cmpeq_epi8(x, zero));
        const __m128i any = _mm_or_si128(end, _mm_cmpeq_epi8(x, space));
        sep |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(any))} << shift;
        ends |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(end))} << shift;
        const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x);
        control = _mm_or_si128(control, _mm_andnot_si128(end, ctrl));
    }
};

bool scan_sse2(const char* p, std::size_t n, std::uint64_t* masks, const std::uint8_t*,
               const std::uint8_t*, bool after_sep)
{
    sse2_scan scan;
    for (std::size_t k = 0; 64 * k < n; ++k, p += 64) {
        std::uint64_t sep = 0, ends = 0;
        scan(p, 0, sep, ends);
        scan(p + 16, 16, sep, ends);
        scan(p + 32, 32, sep, ends);
        scan(p + 48, 48, sep, ends);
        store_word(masks + 3 * k, sep, ends, ~std::uint64_t{0}, after_sep);
    }
    return _mm_movemask_epi8(scan.control) != 0;
}

// The AVX2 scan of 32 bytes: the bits of the separators, the line ends and the bytes that start
// no marked field. A function of its own, with the target, since a lambda would not have it.
struct avx2_bits {
    std::uint64_t sep, ends, unmarked;
};

[[gnu::target("avx2"), gnu::always_inline]] inline avx2_bits
scan_avx2_half(const char* p, __m256i low_table, __m256i high_table, __m256i& control)
{
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i zero = _mm256_setzero_si256(), nibble = _mm256_set1_epi8(0x0f);
    const __m256i end =
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(x, zero));
    const __m256i any = _mm256_or_si256(end, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
    const __m256i in = _mm256_and_si256(
        _mm256_shuffle_epi8(low_table, _mm256_and_si256(x, nibble)),
        _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(' ' - 1)), x);
    control = _mm256_or_si256(control, _mm256_andnot_si256(end, ctrl));
    const auto bits = [](int m) { return std::uint64_t{static_cast<std::uint32_t>(m)}; };
    return {bits(_mm256_movemask_epi8(any)), bits(_mm256_movemask_epi8(end)),
            bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, zero)))};
}

[[gnu::target("avx2")]] bool scan_avx2(const char* p, std::size_t n, std::uint64_t* masks,
                                       const std::uint8_t* low, const std::uint8_t* high,
                                       bool after_sep)
{
    const __m256i low_table =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i high_table =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
    __m256i control = _mm256_setzero_si256();
    for (std::size_t k = 0; 64 * k < n; ++k, p += 64) {
        const avx2_bits a = scan_avx2_half(p, low_table, high_table, control);
        const avx2_bits b = scan_avx2_half(p + 32, low_table, high_table, control);
        store_word(masks + 3 * k, a.sep | b.sep << 32, a.ends | b.ends << 32,
                   ~(a.unmarked | b.unmarked << 32), after_sep);
    }
    return _mm256_movemask_epi8(control) != 0;
}

bool has_avx2()
{
    return __builtin_cpu_supports("avx2");
}

#endif

// "Miss" with room for the fixed-size copy that writes it.
constexpr char miss_text[32] = "Miss";

// Copies n bytes, and writes up to 16 bytes whatever n: both ends must have them. One copy of a
// fixed size moves the usual field or value without a branch on its length.
[[gnu::always_inline]] inline char* put(char* w, const char* s, std::size_t n)
{
    std::memcpy(w, s, 16);
    if (n > 16)
        std::memcpy(w, s, n);
    return w + n;
}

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

std::vector<scan_path> usable_paths()
{
    std::vector<scan_path> paths{scan_path::portable};
#if defined(__x86_64__)
    paths.push_back(scan_path::sse2);
    if (has_avx2())
        paths.push_back(scan_path::avx2);
#endif
    return paths;
}

scan_path fastest_path()
{
    return usable_paths().back();
}

const char* path_name(scan_path p)
{
    switch (p) {
    case scan_path::portable:
        return "portable";
    case scan_path::sse2:
        return "sse2";
    case scan_path::avx2:
        return "avx2";
    }
    return "?";
}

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
                if (error_ == 0 && !write_all(fd_, s, n))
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
    if (error_ == 0 && w_ != begin && !write_all(fd_, begin, static_cast<std::size_t>(w_ - begin)))
        error_ = errno;
    w_ = data_.get();
    return error_ == 0;
}

namespace {

// Appends n bytes and a space, when the buffer is full or the text is long.
[[gnu::noinline]] void append_slow(out_buffer& out, const char* p, std::size_t n)
{
    out.append(p, n);
    out.append(" ", 1);
}

// Appends n bytes and a space.
[[gnu::always_inline]] inline void append(out_buffer& out, const char* p, std::size_t n)
{
    char* w = out.pos();
    if (out.limit() - w > static_cast<std::ptrdiff_t>(n)) [[likely]] { // signed: w may be past it
        w = put(w, p, n);
        *w++ = ' ';
        out.commit(w);
    } else
        append_slow(out, p, n);
}

} // namespace

sifter::sifter(long long cpy, std::vector<selector> selectors, scan_path path)
    : cpy_(cpy), sels_(std::move(selectors)), slots_(sels_.size(), slot{miss_text, 4}),
      columns_room_(17 * sels_.size() + 1), scan_(scan_portable), masks_(3 * piece / 64),
      copying_(cpy > 0)
{
    // The nibble tables of the first bytes: exact below 0x80; above, a byte may pass that is no
    // first byte, which costs a look-up and nothing else.
    for (unsigned h = 0; h < 16; ++h)
        first_high_[h] = static_cast<std::uint8_t>(1u << (h & 7));
    const auto add_first = [&](unsigned b) {
        first_low_[b & 15] |= static_cast<std::uint8_t>(1u << ((b >> 4) & 7));
    };
#if defined(__x86_64__)
    if (path == scan_path::sse2)
        scan_ = scan_sse2;
    else if (path == scan_path::avx2)
        scan_ = scan_avx2;
#else
    (void)path;
#endif
    for (unsigned b = 0; b < 256; ++b) {
        group& g = groups_[b];
        for (std::uint32_t k = 0; k < sels_.size(); ++k) {
            const selector& sel = sels_[k];
            if (!sel.assigns || (sel.first_byte >= 0 && sel.first_byte != static_cast<int>(b)))
                continue;
            add_first(b);
            if (!sel.label_string)
                g.others = true;
            else if (g.first.dest == nullptr)
                g.first = {sel.key, &sel, &slots_[k]};
            else
                labels_.push_back({sel.key, &sel, &slots_[k]});
        }
    }
    // A group without a label selector still names one, which its key never lets match.
    static const selector no_label;
    for (group& g : groups_)
        if (g.first.sel == nullptr)
            g.first.sel = &no_label;
    // labels_ is complete: its elements stay where they are.
    const label_matcher* m = labels_.data();
    for (unsigned b = 0; b < 256; ++b) {
        group& g = groups_[b];
        g.more_begin = m;
        while (m != labels_.data() + labels_.size() && m->sel->first_byte == static_cast<int>(b))
            ++m;
        g.more_end = m;
        g.more = g.more_begin != g.more_end || g.others;
    }
    for (std::uint32_t k = 0; k < sels_.size(); ++k)
        if (sels_[k].assigns && !sels_[k].label_string)
            others_.push_back(k);
}

// Offers a field to the selectors that need the step engine.
[[gnu::noinline]] void sifter::offer_to_others(const char* f, const char* e)
{
    const int b = static_cast<unsigned char>(*f);
    std::string_view v;
    for (const std::uint32_t k : others_)
        if ((sels_[k].first_byte < 0 || sels_[k].first_byte == b) &&
            match_field(sels_[k], {f, static_cast<std::size_t>(e - f)}, v))
            slots_[k] = {v.data(), v.size()};
}

// Offers the field [f, e) to the selectors that can match a field starting with its first byte.
[[gnu::noinline]] void sifter::offer(const char* f, const char* e)
{
    const group& g = groups_[static_cast<unsigned char>(*f)];
    std::string_view v;
    if (g.first.dest != nullptr && match_label(g.first.key, *g.first.sel, f, e, v))
        *g.first.dest = {v.data(), v.size()};
    for (const label_matcher* m = g.more_begin; m != g.more_end; ++m)
        if (match_label(m->key, *m->sel, f, e, v))
            *m->dest = {v.data(), v.size()};
    if (g.others)
        offer_to_others(f, e);
}

// offer() for a field [f, y) or [f, y + 1) that ends at the separator y, in a piece without
// control characters but newlines and zero bytes: [f, y) holds no white space.
[[gnu::always_inline]] inline void sifter::offer_plain(const char* f, const char* y)
{
    const group& g = groups_[static_cast<unsigned char>(*f)];
    std::string_view v;
    if (match_label_bare(g.first.key, *g.first.sel, f, y, v))
        *g.first.dest = {v.data(), v.size()};
    if (g.more) [[unlikely]]
        offer_plain_more(g, f, y);
}

[[gnu::noinline]] void sifter::offer_plain_more(const group& g, const char* f, const char* y)
{
    std::string_view v;
    for (const label_matcher* m = g.more_begin; m != g.more_end; ++m)
        if (match_label_bare(m->key, *m->sel, f, y, v))
            *m->dest = {v.data(), v.size()};
    if (g.others)
        offer_to_others(f, y + (*y == '\n'));
}

// Writes the columns and the newline that end a line, and starts the next line at `next`:
// every column at "Miss", the first field to be copied if any. (No field is pending and the
// line's text did not end at a zero byte, or the caller puts that right.)
[[gnu::always_inline]] inline void sifter::end_line(out_buffer& out, const char* next)
{
    char* w = out.pos();
    // One check of the room for every column of up to 16 bytes and the newline; longer ones
    // and a full buffer take append().
    bool room = out.limit() - w > static_cast<std::ptrdiff_t>(columns_room_);
    for (slot& c : slots_) {
        if (room && c.n <= 16) [[likely]] {
            w = put(w, c.p, c.n);
            *w++ = ' ';
        } else {
            out.commit(w);
            append(out, c.p, c.n);
            w = out.pos();
            room = out.limit() - w > static_cast<std::ptrdiff_t>(columns_room_);
        }
        c = slot{miss_text, 4};
    }
    out.commit(w);
    if (w < out.limit()) [[likely]] {
        *w = '\n';
        out.commit(w + 1);
    } else
        out.append("\n", 1);
    line_ = start_ = next;
    fields_ = 0;
    copying_ = cpy_ > 0;
}

[[gnu::noinline]] void sifter::end_line_slow(out_buffer& out, const char* next)
{
    end_line(out, next);
}

// After a zero byte at x, which ends the text of its line, passes over the rest of the line.
// Returns where the next line starts, or `to` when its newline has not been read yet.
const char* sifter::skip_line(const char* x, const char* to, out_buffer& out)
{
    const void* nl = std::memchr(x, '\n', static_cast<std::size_t>(to - x));
    if (nl == nullptr) {
        skipping_ = true;
        return to;
    }
    end_line_slow(out, static_cast<const char*>(nl) + 1);
    skipping_ = false;
    return line_;
}

// Copies the first `cpy` fields of the line whose next field starts at start_. The separators
// still to see are m in the masks at `mask`, which cover the bytes from `word` on, and those of
// later words up to masks_end. Stops at masks_end while the line's first fields go on.
[[gnu::always_inline]] inline void sifter::copy_first(const std::uint64_t* mask, const char* word,
                                                      std::uint64_t m,
                                                      const std::uint64_t* masks_end,
                                                      out_buffer& out)
{
    const char* f = start_; // where the field starts, perhaps in an earlier piece
    long long fields = fields_;
    for (;;) {
        while (m == 0) {
            mask += 3;
            word += 64;
            if (mask == masks_end) {
                start_ = f;
                fields_ = fields;
                return;
            }
            m = mask[0];
        }
        const char* const y = word + std::countr_zero(m);
        m &= m - 1;
        if (*y != ' ') { // the line ends: a newline belongs to its last field, a zero byte not
            const char* const e = y + (*y == '\n');
            if (e != f)
                append(out, f, static_cast<std::size_t>(e - f));
            break;
        }
        if (y != f) {
            append(out, f, static_cast<std::size_t>(y - f));
            if (++fields == cpy_)
                break;
        }
        f = y + 1;
    }
    copying_ = false;
}

// copy_first() from p in the piece [base, base + n) with its masks.
[[gnu::noinline]] void sifter::copy_first_from(const char* base, std::size_t n, const char* p,
                                               out_buffer& out)
{
    const std::size_t at = static_cast<std::size_t>(p - base);
    if (at >= n)
        return;
    const std::uint64_t* const mask = masks_.data() + 3 * (at / 64);
    copy_first(mask, base + (at & ~std::size_t{63}), mask[0] & (~std::uint64_t{0} << (at % 64)),
               masks_.data() + 3 * ((n + 63) / 64), out);
}

namespace {

// The first separator in the words of masks [mask, masks_end), which follow `word`; null when
// there is none.
const char* first_separator(const char* word, const std::uint64_t* mask,
                            const std::uint64_t* masks_end)
{
    for (; mask != masks_end; mask += 3, word += 64)
        if (mask[0] != 0)
            return word + std::countr_zero(mask[0]);
    return nullptr;
}

} // namespace

// Walks the piece [base, base + n) with its masks: line ends, and the fields that a selector
// may match; copy_first() copies the first fields of each line. Returns where the next piece
// starts: after this one, or after the rest of a line that a zero byte ended, which may lie
// beyond.
template <bool plain>
const char* sifter::walk(const char* base, std::size_t n, const char* to, out_buffer& out)
{
    const char* const end = base + n;
    const std::uint64_t* const masks = masks_.data();
    const std::uint64_t* const masks_end = masks + 3 * ((n + 63) / 64);
    if (pending_ != nullptr) {
        // A field that started in an earlier piece ends at this piece's first separator.
        const char* const y = first_separator(base, masks, masks_end);
        if (y == nullptr)
            return end;
        offer(pending_, y + (*y == '\n'));
        pending_ = nullptr;
    }
    if (copying_)
        copy_first_from(base, n, std::max(start_, base), out);
    const std::uint64_t* mask = masks;
    const char* word = base;
    std::uint64_t ev = mask[1] | mask[2];
    for (;;) {
        while (ev == 0) {
            mask += 3;
            word += 64;
            if (mask == masks_end)
                return end;
            ev = mask[1] | mask[2];
        }
        const unsigned bit = static_cast<unsigned>(std::countr_zero(ev));
        ev &= ev - 1;
        const char* const x = word + bit;
        if (((mask[1] >> bit) & 1) == 0) {
            // A field that may go to a selector starts at x; it ends at the next separator.
            const std::uint64_t after = (mask[0] >> bit) >> 1;
            const char* const y = after != 0 ? x + 1 + std::countr_zero(after)
                                             : first_separator(word + 64, mask + 3, masks_end);
            if (y == nullptr) { // in a later piece
                pending_ = x;
                return end;
            }
            if constexpr (plain)
                offer_plain(x, y);
            else
                offer(x, y + (*y == '\n'));
            continue;
        }
        if (*x == '\n') {
            // A newline right after a space or alone is a field of its own.
            if (groups_['\n'].others && (x == line_ || x[-1] == ' ')) [[unlikely]]
                offer_to_others(x, x + 1);
            end_line(out, x + 1);
            if (copying_)
                copy_first(mask, word, mask[0] & ~((std::uint64_t{2} << bit) - 1), masks_end, out);
        } else { // a zero byte: go on after the newline, in this piece while it lasts
            const char* const next = skip_line(x, to, out);
            if (next >= end)
                return next;
            const std::size_t at = static_cast<std::size_t>(next - base);
            mask = masks + 3 * (at / 64);
            word = base + (at & ~std::size_t{63});
            ev = (mask[1] | mask[2]) & (~std::uint64_t{0} << (at % 64));
            if (copying_)
                copy_first_from(base, n, next, out);
        }
    }
}

void sifter::take(const char* from, const char* to, out_buffer& out)
{
    if (line_ == nullptr)
        line_ = start_ = from;
    if (skipping_) {
        from = skip_line(from, to, out);
        if (skipping_)
            return;
    }
    while (from < to) {
        const std::size_t n = std::min(static_cast<std::size_t>(to - from), piece);
        const bool after_sep = from == line_ || is_separator(from[-1]);
        plain_ = !scan_(from, n, masks_.data(), first_low_.data(), first_high_.data(), after_sep);
        if (n % 64 != 0) // clear the bits of the bytes past the piece
            for (std::uint64_t* m = &masks_[3 * (n / 64)]; m != &masks_[3 * (n / 64) + 3]; ++m)
                *m &= (std::uint64_t{1} << (n % 64)) - 1;
        from = plain_ ? walk<true>(from, n, to, out) : walk<false>(from, n, to, out);
    }
}

void sifter::finish(const char* end, out_buffer& out)
{
    if (line_ == nullptr || line_ == end)
        return;
    if (!skipping_) {
        if (copying_ && start_ != end)
            append(out, start_, static_cast<std::size_t>(end - start_));
        if (pending_ != nullptr)
            offer(pending_, end);
    }
    end_line_slow(out, end);
    skipping_ = false;
    pending_ = nullptr;
}

void sifter::moved(const char* old_begin, std::size_t n, const char* new_begin)
{
    // As integers: the old place may be gone already.
    const auto move = [&](const char*& p) {
        const std::uintptr_t d =
            reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(old_begin);
        if (p != nullptr && d <= n)
            p = new_begin + d;
    };
    move(line_);
    move(start_);
    move(pending_);
    for (slot& c : slots_)
        move(c.p);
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

stream_status sift_stream(sifter& s, const read_fn& read, out_buffer& out, std::size_t block)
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
        s,
        [in](char* b, std::size_t n) {
            ssize_t r;
            do
                r = ::read(in, b, n);
            while (r < 0 && errno == EINTR);
            return r;
        },
        o);
}

} // namespace colsift
