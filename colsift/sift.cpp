// Lines and fields in two stages. A scan path (scan.hpp) marks, 64 input bytes per 64-bit mask,
// the separators (spaces, newlines, zero bytes), the line ends, and the starts of fields that a
// selector may match; the walk then copies the first fields of each line and visits only those
// marked fields.
#include "sift.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace colsift {

namespace {

// Input bytes per scan: the masks of one piece stay in the first-level cache.
constexpr std::size_t piece = 16 * 1024;

constexpr bool is_separator(char c)
{
    return c == ' ' || c == '\n' || c == '\0';
}

// The index of the lowest set bit of m, which is not zero; as a std::size_t, it adds to a pointer
// without an extension.
[[gnu::always_inline]] inline std::size_t lowest(std::uint64_t m)
{
    return static_cast<std::size_t>(__builtin_ctzll(m));
}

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

} // namespace

namespace {

// Appends n bytes and a space, when the buffer is full or the text is long.
[[gnu::noinline]] void append_slow(out_buffer& out, const char* p, std::size_t n)
{
    out.append(p, n);
    out.append(" ", 1);
}

// Appends n bytes and a space at w, the position of `out` not yet committed; returns the new
// position.
[[gnu::always_inline]] inline char* append_at(out_buffer& out, char* w, const char* p,
                                              std::size_t n)
{
    if (out.limit() - w > static_cast<std::ptrdiff_t>(n)) [[likely]] { // signed: w may be past it
        w = put(w, p, n);
        *w++ = ' ';
        return w;
    }
    out.commit(w);
    append_slow(out, p, n);
    return out.pos();
}

// Appends n bytes and a space.
[[gnu::always_inline]] inline void append(out_buffer& out, const char* p, std::size_t n)
{
    out.commit(append_at(out, out.pos(), p, n));
}

// The first two bytes of the fields that the selectors may match, as the scan's tables. Each
// selector whose label fixes both bytes has a bit of its own (the first seven; later ones share,
// which lets more fields through and nothing else); bit 0 stands for those that fix the first
// byte or none, with any second byte.
scan_tables first_bytes_of(const std::vector<selector>& sels)
{
    scan_tables t;
    const auto add = [](nibble_table& table, unsigned b, unsigned bit) {
        table.low[b % 16] = static_cast<std::uint8_t>(table.low[b % 16] | bit);
        table.high[b / 16] = static_cast<std::uint8_t>(table.high[b / 16] | bit);
    };
    unsigned pairs = 0;
    for (const selector& sel : sels) {
        if (!sel.assigns)
            continue;
        if (sel.label_string && sel.label.size() >= 2) {
            const unsigned bit = 2u << (pairs++ % 7);
            add(t.first, static_cast<unsigned char>(sel.label[0]), bit);
            add(t.second, static_cast<unsigned char>(sel.label[1]), bit);
            continue;
        }
        for (unsigned b = 0; b < 256; ++b) {
            if (sel.first_byte < 0 || sel.first_byte == static_cast<int>(b))
                add(t.first, b, 1);
            add(t.second, b, 1);
        }
    }
    return t;
}

} // namespace

sifter::sifter(long long cpy, std::vector<selector> selectors, scan_path path)
    : cpy_(cpy), sels_(std::move(selectors)), slots_(sels_.size(), slot{miss_text, 4}),
      columns_room_(17 * sels_.size() + 1), tables_(first_bytes_of(sels_)),
      scan_one_(scan_function(path, false)), scan_two_(scan_function(path, true)),
      masks_(3 * (piece / 64 + 1)), copying_(cpy > 0)
{
    for (unsigned b = 0; b < 256; ++b) {
        group& g = groups_[b];
        for (std::uint32_t k = 0; k < sels_.size(); ++k) {
            const selector& sel = sels_[k];
            if (!sel.assigns || (sel.first_byte >= 0 && sel.first_byte != static_cast<int>(b)))
                continue;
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
        g.slow = g.more || g.first.key.size > 8;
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
    if (g.slow) [[unlikely]] {
        offer_plain_slow(g, f, y);
        return;
    }
    // match_label_bare() for a label of up to eight bytes.
    const std::size_t n = g.first.key.size;
    const auto len = static_cast<std::size_t>(y - f);
    if (len > n && ((load_le(f) ^ g.first.key.word) & g.first.key.mask) == 0)
        *g.first.dest = {f + n, len - n};
    else
        ++marked_in_vain_;
}

[[gnu::noinline]] void sifter::offer_plain_slow(const group& g, const char* f, const char* y)
{
    std::string_view v;
    if (match_label_bare(g.first.key, *g.first.sel, f, y, v))
        *g.first.dest = {v.data(), v.size()};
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
    char* w = out.pos(); // written back once: every byte written might otherwise change it
    for (;;) {
        while (m == 0) {
            mask += 3;
            word += 64;
            if (mask == masks_end) {
                out.commit(w);
                start_ = f;
                fields_ = fields;
                return;
            }
            m = mask[0];
        }
        const char* const y = word + lowest(m);
        m &= m - 1;
        if (*y != ' ') { // the line ends: a newline belongs to its last field, a zero byte not
            const char* const e = y + (*y == '\n');
            if (e != f)
                w = append_at(out, w, f, static_cast<std::size_t>(e - f));
            break;
        }
        if (y != f) {
            w = append_at(out, w, f, static_cast<std::size_t>(y - f));
            if (++fields == cpy_)
                break;
        }
        f = y + 1;
    }
    out.commit(w);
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
            return word + lowest(mask[0]);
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
        const std::size_t bit = lowest(ev);
        ev &= ev - 1;
        const char* const x = word + bit;
        if (((mask[1] >> bit) & 1) == 0) {
            // A field that may go to a selector starts at x; it ends at the next separator.
            // The separators in the 64 bytes after x, from this word and the next: a field
            // that crosses into the next word takes no other way, as where fields cross is up
            // to the data and would be guessed wrong.
            const std::uint64_t after = ((mask[0] >> bit) >> 1) | (mask[3] << (63 - bit));
            const char* const y = after != 0 ? x + 1 + lowest(after)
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
        // The scan that tests two bytes costs more per byte; it pays while more than one field
        // in 512 bytes is marked by its first byte and then taken by no selector.
        const scan_fn scan = marked_in_vain_ > piece / 512 ? scan_two_ : scan_one_;
        marked_in_vain_ = 0;
        plain_ = !scan(from, n, masks_.data(), tables_, after_sep);
        if (n % 64 != 0) // clear the bits of the bytes past the piece
            for (std::uint64_t* m = &masks_[3 * (n / 64)]; m != &masks_[3 * (n / 64) + 3]; ++m)
                *m &= (std::uint64_t{1} << (n % 64)) - 1;
        // The word after the piece has no separator: a field that reaches it goes on past.
        masks_[3 * ((n + 63) / 64)] = 0;
        // A field that starts at the last byte read was marked or not by a second byte not read
        // yet: mark it, so that it is offered once its end has been read.
        const bool field_at_last =
            !is_separator(from[n - 1]) && (n > 1 ? is_separator(from[n - 2]) : after_sep);
        if (from + n == to && field_at_last)
            masks_[3 * ((n - 1) / 64) + 2] |= std::uint64_t{1} << ((n - 1) % 64);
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

} // namespace colsift
