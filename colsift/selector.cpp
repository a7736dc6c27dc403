// Selector compiling and the scanf-compatible matcher, which follows the C library's scanner
// step by step.
#include "selector.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

namespace colsift {

namespace {

// isspace() of the C locale, the only locale colsift runs in: space, \t, \n, \v, \f and \r.
constexpr std::array<bool, 256> space_table = [] {
    std::array<bool, 256> t{};
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();
// Takes an int so that EOF can be passed: the range check turns it and other values outside a byte
// into false before the table is indexed.
constexpr bool is_space(int c)
{
    return c >= 0 && c < 256 && space_table[static_cast<unsigned>(c)];
}
constexpr bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_xdigit(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int to_lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Reads a width the way the C library does: digits, with an overflow giving -1 (no limit).
int read_width(std::string_view t, std::size_t& i)
{
    // t[i] must already be a digit. On return `i` stands on the first character that is not one.
    int v = t[i] - '0';
    while (++i < t.size() && is_digit(t[i])) {
        // Once the width has overflowed, the remaining digits are still consumed, so that parsing
        // goes on after the whole number.
        if (v < 0)
            continue;
        const int d = t[i] - '0';
        // Tests for overflow before multiplying. With a 32-bit int, 214748364 followed by 7 still
        // fits as 2147483647, while a following 8 gives -1.
        v = (v > INT_MAX / 10 || INT_MAX - d < v * 10) ? -1 : v * 10 + d;
    }
    return v;
}

// Fills a scanset from the text after "%[" or "%[^"; `i` ends after the closing ']'. Returns
// false when the set has no closing ']'. A ']' or '-' first is a member; "a-z" is a range when
// its ends are in ascending order, otherwise three members.
bool parse_scanset(std::string_view t, std::size_t& i, step& s)
{
    // Reading past the end yields 0, so a set that is cut off ends the loop below just as a zero
    // byte does.
    auto at = [&](std::size_t k) -> unsigned {
        return k < t.size() ? static_cast<unsigned char>(t[k]) : 0u;
    };
    if (at(i) == ']' || at(i) == '-')
        s.set[at(i++)] = true;
    unsigned c;
    while ((c = at(i++)) != 0 && c != ']') {
        // Here `i` is already past the '-', so at(i - 2) is the character before it and at(i) the
        // one after. A '-' right before the closing ']' fails the test and becomes a plain member.
        if (c == '-' && at(i) != 0 && at(i) != ']' && at(i - 2) <= at(i)) {
            // The upper end is left out because the next turn of the loop reads it and adds it:
            // for "a-c" this marks a and b, then c follows as an ordinary member.
            for (unsigned v = at(i - 2); v < at(i); ++v)
                s.set[v] = true;
        } else {
            s.set[c] = true;
        }
    }
    return c == ']';
}

// Parses the conversion that starts at t[i] == '%'. Returns false with a reason for the ones
// colsift refuses (%n among them: it would store into the one text destination).
bool parse_conversion(std::string_view t, std::size_t& i, step& s, std::string& why)
{
    ++i;
    auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
    bool got_width = false;
    // Digits right after the '%' are either a width or the number of a positional argument; only
    // the '$' after them tells which.
    if (is_digit(at(i))) {
        s.width = read_width(t, i);
        if (at(i) == '$') {
            why = "positional arguments (%n$) are not supported";
            return false;
        }
        got_width = true; // digits first: no flags may follow
    }
    if (!got_width) {
        // Flags may come in any order and repeat; the loop stops at the first character that is
        // none, which may start the width.
        for (;; ++i) {
            if (at(i) == '*')
                s.suppress = true;
            else if (at(i) == 'I') {
                why = "the I flag is not supported";
                return false;
            } else if (at(i) != '\'') // grouping: no effect in the C locale
                break;
        }
        if (is_digit(at(i)))
            s.width = read_width(t, i);
    }
    // "%0d" thus means the same as "%d". From here on a width is -1 or positive, so the scanners
    // can take a width of 0 to mean that a given limit has been used up.
    if (s.width == 0)
        s.width = -1;

    bool wide = false; // a length that makes %s, %[ and %c take wide characters
    switch (at(i)) {
    case 'h':
        i += at(i + 1) == 'h' ? 2u : 1u;
        break;
    case 'l':
        i += at(i + 1) == 'l' ? 2u : 1u;
        wide = true;
        break;
    case 'L':
    case 'q':
    case 'z':
    case 'j':
    case 't':
        ++i;
        // The flag matters only to %c, %s and %[ below: "%zd" compiles like "%d", while "%zs" is
        // refused.
        wide = true;
        break;
    case 'm':
        why = "allocating conversions (%m) are not supported";
        return false;
    default:
        break;
    }

    const char fc = at(i);
    if (fc == '\0') {
        why = "incomplete conversion at the end";
        return false;
    }
    // `i` moves past the conversion letter; compile_selector() reads that letter back as text[i -
    // 1].
    ++i;
    switch (fc) {
    case '%':
        s.kind = step_kind::percent;
        // Counting as suppressed lets "%%" also stand after the assigning conversion, where
        // compile_selector() refuses any conversion that would assign.
        s.suppress = true; // never assigns
        return true;
    case 'n':
        why = "%n is not supported";
        return false;
    case 'c':
    case 's':
    case '[':
        if (wide) {
            why = "wide-character conversions are not supported";
            return false;
        }
        if (fc == 'c')
            s.kind = step_kind::chars;
        else if (fc == 's')
            s.kind = step_kind::string;
        else {
            s.kind = step_kind::scanset;
            // The '^' is taken off before parse_scanset() looks for a leading ']' or '-', so
            // "%[^]]" is the set of everything but ']'.
            if (at(i) == '^') {
                s.not_in = true;
                ++i;
            }
            if (!parse_scanset(t, i, s)) {
                why = "unterminated %[";
                return false;
            }
        }
        return true;
    case 'd':
    case 'u':
        s.kind = step_kind::integer;
        s.base = 10;
        return true;
    case 'i':
        s.kind = step_kind::integer;
        // Base 0 leaves the choice to scan_integer(), which settles on 8, 10 or 16 from the prefix
        // of the number.
        s.base = 0;
        return true;
    case 'o':
        s.kind = step_kind::integer;
        s.base = 8;
        return true;
    case 'x':
    case 'X':
    case 'p':
        s.kind = step_kind::integer;
        s.base = 16;
        s.pointer = fc == 'p';
        return true;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        s.kind = step_kind::floating;
        return true;
    case 'C':
    case 'S':
        why = "wide-character conversions are not supported";
        return false;
    default:
        why = std::string("unknown conversion %") + fc;
        return false;
    }
}

// The input side of the C library's scanner: `c` is the last character read (or EOF), and
// unget() steps back over it, so the code below can follow the library's own steps closely.
struct reader {
    const unsigned char* p;
    const unsigned char* end;
    int c = 0;

    // EOF is sticky: once `c` holds it, further calls return EOF without looking at the input. A
    // new step must therefore reset `c` first, as scan_step() does.
    int get() { return c = (c == EOF || p == end) ? EOF : *p++; }
    void unget()
    {
        // Reading EOF did not advance `p`, so there is nothing to step back over.
        if (c != EOF)
            --p;
    }
};

// Compares the whole run of literal bytes at once. A failure may leave the reader past skipped
// white space, which does no harm because match_field() gives up at the first step that fails.
bool scan_literal(reader& r, const step& s)
{
    const std::size_t n = s.text.size();
    if (s.skip)
        while (r.p != r.end && is_space(*r.p))
            ++r.p;
    if (static_cast<std::size_t>(r.end - r.p) < n || std::memcmp(r.p, s.text.data(), n) != 0)
        return false;
    r.p += n;
    return true;
}

bool scan_chars(reader& r, int width)
{
    if (width == -1)
        width = 1;
    if (r.get() == EOF)
        return false;
    // One character is enough to succeed: "%5c" on "ab" takes both and matches. The width is
    // tested before each read, so no character has to be given back.
    while (--width > 0 && r.get() != EOF) {
    }
    return true;
}

// Relies on skip_before() having removed leading white space, so the first character read belongs
// to the string and a match is not empty.
bool scan_string(reader& r, int width)
{
    if (r.get() == EOF)
        return false;
    do {
        if (is_space(r.c)) {
            r.unget();
            break;
        }
    } while ((width <= 0 || --width > 0) && r.get() != EOF);
    return true;
}

bool scan_set(reader& r, const step& s)
{
    // INT_MAX stands in for no limit, so that one countdown serves both cases.
    int width = s.width < 0 ? INT_MAX : s.width;
    const unsigned char* start = r.p;
    if (r.get() == EOF)
        return false;
    do {
        // Stops at a character the set does not accept: a non-member for %[...], a member for
        // %[^...].
        if (s.set[static_cast<unsigned char>(r.c)] == s.not_in) {
            r.unget();
            break;
        }
    } while (--width > 0 && r.get() != EOF);
    // A refused first character has been given back, so an unmoved position means that nothing
    // matched.
    return r.p != start;
}

// Finds only how far the number reaches and does not compute its value. `c` is one character ahead
// of what has been accepted, and the final unget() gives it back: "%2d" on "123" accepts 1 and 2,
// reads 3, and returns it.
bool scan_integer(reader& r, const step& s)
{
    int width = s.width, base = s.base;
    int& c = r.c;
    std::size_t n = 0; // characters the library would collect for the number
    bool sign_only = false;
    if (r.get() == EOF)
        return false;
    if (c == '-' || c == '+') {
        ++n;
        sign_only = true;
        if (width > 0)
            --width;
        r.get();
    }
    if (width != 0 && c == '0') {
        if (width > 0)
            --width;
        ++n;
        sign_only = false;
        r.get();
        // The prefix is taken only for %i and the base 16 conversions. For the others the 'x'
        // stays in `c` and ends the number after the zero.
        if (width != 0 && to_lower(c) == 'x') {
            if (base == 0)
                base = 16;
            if (base == 16) {
                if (width > 0)
                    --width;
                r.get();
            }
        } else if (base == 0)
            base = 8;
    }
    if (base == 0)
        base = 10;
    while (c != EOF && width != 0) {
        if (base == 16 ? !is_xdigit(c) : (!is_digit(c) || c - '0' >= base))
            break;
        ++n;
        sign_only = false;
        if (width > 0)
            --width;
        r.get();
    }
    if (n == 0 || sign_only) {
        // "(nil)" needs all five characters within the width and no sign before it. The && chain
        // reads each further character only when the one before it fitted.
        if (n == 0 && s.pointer && (width < 0 || width >= 5) && c == '(' &&
            to_lower(r.get()) == 'n' && to_lower(r.get()) == 'i' && to_lower(r.get()) == 'l' &&
            r.get() == ')')
            return true;
        r.unget();
        return false;
    }
    r.unget();
    return true;
}

// Reads the letters of `word` case-insensitively, as the library does for "nan" and "infinity".
bool scan_word(reader& r, int& width, const char* word)
{
    for (; *word; ++word) {
        // `width` is the caller's own count, so a limit that runs out inside the word fails it:
        // "%2f" does not match "nan".
        if (width == 0 || r.get() == EOF || to_lower(r.c) != *word)
            return false;
        if (width > 0)
            --width;
    }
    return true;
}

// Unlike scan_integer(), this counts a character against the width as soon as it is read, before
// it is accepted. A width of 0 thus means that `c` is the last character allowed but still has to
// be examined: "%3f" on "1.25" takes "1.2".
bool scan_float(reader& r, const step& s)
{
    int width = s.width;
    int& c = r.c;
    r.get();
    if (width > 0)
        --width;
    if (c == EOF)
        return false;
    std::size_t n = 0;
    int last = 0; // the last character collected
    bool got_digit = false, got_dot = false, got_e = false, got_sign = false, hexa = false;
    auto add = [&](int ch) {
        ++n;
        last = ch;
    };
    if (c == '-' || c == '+') {
        got_sign = true;
        add(c);
        if (width == 0 || r.get() == EOF)
            return false;
        if (width > 0)
            --width;
    }
    if (to_lower(c) == 'n')
        return scan_word(r, width, "an");
    if (to_lower(c) == 'i') {
        if (!scan_word(r, width, "nf"))
            return false;
        // "inf" may stand alone, but an 'i' after it commits to the long word: "infix" fails
        // rather than matching its first three letters.
        if (width != 0 && r.get() != EOF) {
            if (to_lower(c) != 'i') {
                r.unget();
                return true;
            }
            if (width > 0)
                --width;
            return scan_word(r, width, "nity");
        }
        return true;
    }
    int exp_char = 'e';
    if (width != 0 && c == '0') {
        add(c);
        r.get();
        if (width > 0)
            --width;
        if (width != 0 && to_lower(c) == 'x') {
            add(c);
            hexa = true;
            // A hexadecimal number marks its exponent with 'p', since 'e' is one of its digits.
            exp_char = 'p';
            r.get();
            if (width > 0)
                --width;
        } else
            got_digit = true;
    }
    for (;;) {
        if (is_digit(c) || (!got_e && hexa && is_xdigit(c))) {
            add(c);
            // A sign is accepted only directly after the exponent letter, which `last` records.
            got_digit = true;
        } else if (got_e && last == exp_char && (c == '-' || c == '+'))
            add(c);
        else if (got_digit && !got_e && to_lower(c) == exp_char) {
            // Adds the lower-case letter instead of `c`, so that the comparison with `last` also
            // holds after 'E' or 'P'. Setting got_dot keeps a '.' out of the exponent.
            add(exp_char);
            got_e = got_dot = true;
        } else if (!got_dot && c == '.') {
            add(c);
            got_dot = true;
        } else {
            r.unget();
            break;
        }
        if (width == 0 || r.get() == EOF)
            break;
        if (width > 0)
            --width;
    }
    // Only a sign, or "0x" with nothing after it, is no number; nor is a mantissa without a
    // digit ("." or "-."), which the library's string-to-number conversion then refuses.
    const std::size_t sign = got_sign ? 1 : 0;
    if (n == sign || (hexa && n == 2 + sign))
        return false;
    return hexa || got_digit;
}

// Skips white space before a conversion: always, except for %c and %[ where only a white-space
// directive in the selector asks for it.
void skip_before(reader& r, const step& s)
{
    if (!s.skip && (s.kind == step_kind::chars || s.kind == step_kind::scanset))
        return;
    while (r.p != r.end && is_space(*r.p))
        ++r.p;
}

bool scan_step(reader& r, const step& s)
{
    // Clears an EOF or character left by the step before; with EOF still in `c`, get() would
    // refuse to read.
    r.c = 0;
    if (s.kind == step_kind::literal)
        return scan_literal(r, s);
    skip_before(r, s);
    switch (s.kind) {
    case step_kind::percent:
        if (r.get() != '%') {
            r.unget();
            return false;
        }
        return true;
    case step_kind::chars:
        return scan_chars(r, s.width);
    case step_kind::string:
        return scan_string(r, s.width);
    case step_kind::scanset:
        return scan_set(r, s);
    case step_kind::integer:
        return scan_integer(r, s);
    case step_kind::floating:
        return scan_float(r, s);
    case step_kind::literal:
        break;
    }
    return false;
}

} // namespace

// Turns the text into steps from left to right. Once the assigning conversion is stored, the rest
// is still parsed so that refused conversions are reported, but adds no steps. On failure `out`
// may be partly filled and should not be used.
bool compile_selector(std::string_view text, selector& out, std::string& why)
{
    out = selector{};
    out.text = std::string(text);
    bool skip = false; // a white-space directive waits for the next step
    bool done = false; // the assigning conversion has been seen; later steps are only checked
    std::size_t i = 0;
    while (i < text.size() && text[i] != '\0') {
        const char ch = text[i];
        if (ch != '%') {
            ++i;
            if (is_space(static_cast<unsigned char>(ch))) {
                // A run of white space only sets this flag, which the next stored step takes over
                // and clears.
                skip = true;
                continue;
            }
            if (done)
                continue;
            // Adjacent literal characters share one step, but white space between them starts a
            // new one: "a b%s" becomes "a", then "b" with `skip` set, then the string.
            if (out.steps.empty() || out.steps.back().kind != step_kind::literal || skip) {
                out.steps.emplace_back();
                out.steps.back().skip = std::exchange(skip, false);
            }
            out.steps.back().text += ch;
            continue;
        }
        const std::size_t begin = i;
        step s;
        if (!parse_conversion(text, i, s, why))
            return false;
        if (done) {
            if (!s.suppress) {
                why = "more than one assigning conversion";
                return false;
            }
            continue;
        }
        s.skip = std::exchange(skip, false);
        if (!s.suppress) {
            done = true;
            out.assigns = true;
            out.conversion = text[i - 1];
            // The last character of a scanset conversion is its ']', so the letter is set by hand.
            if (s.kind == step_kind::scanset)
                out.conversion = '[';
            out.conv_begin = begin;
            out.conv_end = i;
        }
        out.steps.push_back(std::move(s));
    }
    if (!out.assigns)
        out.steps.clear();
    else if (out.steps.front().kind == step_kind::literal && !out.steps.front().skip) {
        // A literal step gets a character as soon as it is created, so text[0] exists. With a
        // leading white-space directive, the field could start with white space instead, and
        // first_byte stays -1.
        out.first_byte = static_cast<unsigned char>(out.steps.front().text[0]);
        // White space between the label and %s need not be checked, because %s skips it in any
        // case.
        out.label_string = out.steps.size() == 2 && out.steps[1].kind == step_kind::string &&
                           out.steps[1].width == -1;
        if (out.label_string) {
            out.label = out.steps.front().text;
            char word[8] = {};
            const std::size_t n = std::min(out.label.size(), sizeof word);
            std::memcpy(word, out.label.data(), n);
            out.key.word = load_le(word);
            // Keeps only the label's own bytes in the comparison: "id=" has n = 3 and the mask
            // 0xFFFFFF. Eight bytes need their own case, since shifting a 64-bit value by 64 is
            // undefined.
            out.key.mask = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
            out.key.size = out.label.size();
        }
    }
    return true;
}

bool label_tail_matches(const selector& sel, const char* f)
{
    // The label must be longer than eight bytes, or the subtraction would wrap.
    // starts_with_label() checks that, and that the field is longer than the label, before
    // calling.
    return std::memcmp(f + 8, sel.label.data() + 8, sel.label.size() - 8) == 0;
}

bool match_field(const selector& sel, std::string_view field, std::string_view& value)
{
    // Must come first: a selector that does not assign has no steps, and size() - 1 below would
    // wrap.
    if (!sel.assigns)
        return false;
    reader r{reinterpret_cast<const unsigned char*>(field.data()),
             reinterpret_cast<const unsigned char*>(field.data() + field.size())};
    const std::size_t last = sel.steps.size() - 1;
    for (std::size_t k = 0; k < last; ++k)
        if (!scan_step(r, sel.steps[k]))
            return false;
    const step& conv = sel.steps[last];
    r.c = 0;
    // Skipping here, ahead of scan_step(), puts `start` on the first character of the value; the
    // skip inside scan_step() then finds nothing more to do. For "id=%d" and the field "id=42x"
    // the value is "42".
    skip_before(r, conv);
    const unsigned char* start = r.p;
    if (!scan_step(r, conv))
        return false;
    // The value is a view into the memory of `field` and is valid only as long as that is. It is
    // not written when the match fails.
    value = std::string_view(reinterpret_cast<const char*>(start),
                             static_cast<std::size_t>(r.p - start));
    return true;
}

} // namespace colsift
