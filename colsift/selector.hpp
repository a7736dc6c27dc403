// Selectors: the scanf-style patterns of the command line, compiled once into matchers that
// take a value out of one field exactly as sscanf(field, selector, buf) would.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// What match_label() reads of a `label_string` selector, small enough to sit in its tables.
struct label_key {
    std::uint64_t word = 0, mask = 0; // the label's first eight bytes, as load_le() reads them
    std::size_t size = 0;             // the label's length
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
    label_key key;             // and its key
};

// Compiles a selector. Returns false, with the reason in `why`, for a selector that colsift
// refuses: more than one assigning conversion, %n, positional arguments, wide or allocating
// conversions, an unknown or unterminated conversion.
bool compile_selector(std::string_view text, selector& out, std::string& why);

// Applies a compiled selector to one field, as sscanf(field, selector, buf) would. Returns true
// when the assigning conversion assigns; `value` is then the text it consumed inside `field`.
bool match_field(const selector& sel, std::string_view field, std::string_view& value);

// Eight bytes from p, the byte at the lowest address in the lowest bits.
inline std::uint64_t load_le(const char* p)
{
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        x = __builtin_bswap64(x);
    return x;
}

// Whether the bytes from f + 8 on are the rest of the label of `sel`, which is longer than eight
// bytes. Out of line: the field loops stay free of the call for the usual, shorter labels.
bool label_tail_matches(const selector& sel, const char* f);

// Whether the field [f, e) starts with the label of `key` and has more bytes after it. Reads
// eight bytes from f.
[[gnu::always_inline]] inline bool starts_with_label(const label_key& key, const selector& sel,
                                                     const char* f, const char* e)
{
    const std::size_t n = key.size;
    return static_cast<std::size_t>(e - f) > n && ((load_le(f) ^ key.word) & key.mask) == 0 &&
           (n <= 8 || label_tail_matches(sel, f));
}

// match_field() for a `label_string` selector, without the step engine: the label must start
// the field, and the value runs from after it to the field's first white space. Reads up to
// eight bytes past the field's end, so the field must lie in a buffer that has them.
[[gnu::always_inline]] inline bool match_label(const label_key& key, const selector& sel,
                                               const char* f, const char* e,
                                               std::string_view& value)
{
    if (!starts_with_label(key, sel, f, e))
        return false;
    // The value ends at the first byte not above ' ' (a subtraction finds the first of them
    // exactly), or at the field's end.
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    const char* const p = f + key.size;
    const char* q = p;
    for (;;) {
        const std::uint64_t x = load_le(q);
        const std::uint64_t low = (x - 0x21 * ones) & ~x & high;
        if (low != 0) {
            q += std::countr_zero(low) >> 3;
            break;
        }
        q += 8;
        if (q >= e)
            break;
    }
    if (q >= e)
        q = e;
    else if (q == p || !(*q == ' ' || static_cast<unsigned char>(*q - '\t') < 5)) [[unlikely]]
        // White space right after the label, which %s skips, or a control character that is
        // no white space: rare, left to the engine.
        return match_field(sel, std::string_view(f, static_cast<std::size_t>(e - f)), value);
    value = std::string_view(p, static_cast<std::size_t>(q - p));
    return true;
}

// match_label() for a field [f, e) that holds no white space: the value is the rest of the field
// after the label. Reads eight bytes from f.
[[gnu::always_inline]] inline bool match_label_bare(const label_key& key, const selector& sel,
                                                    const char* f, const char* e,
                                                    std::string_view& value)
{
    if (!starts_with_label(key, sel, f, e))
        return false;
    value = std::string_view(f + key.size, static_cast<std::size_t>(e - f) - key.size);
    return true;
}

} // namespace colsift
