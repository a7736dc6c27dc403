// Selectors: the scanf-style patterns of the command line, compiled once into matchers that
// take a value out of one field exactly as sscanf(field, selector, buf) would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// Applies a compiled selector to one field, as sscanf(field, selector, buf) would, step by step.
// Returns true when the assigning conversion assigns; `value` is then the text it consumed
// inside `field`.
bool match_field(const selector& sel, std::string_view field, std::string_view& value);

// match_field() for the common selector shape, literal text and then %s, without the steps: the
// text must start the field, then white space is skipped and the value runs up to the next white
// space or the end of the field. For a selector whose `label_string` is set.
inline bool match_label_string(const std::string& label, std::string_view field,
                               std::string_view& value)
{
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    const std::size_t n = label.size();
    if (field.size() <= n)
        return false;
    for (std::size_t k = 0; k < n; ++k) // a byte loop: labels are a few characters long
        if (field[k] != label[k])
            return false;
    const char* p = field.data() + n;
    const char* const end = field.data() + field.size();
    while (p != end && is_space(*p))
        ++p;
    const char* q = p;
    while (q != end && !is_space(*q))
        ++q;
    if (q == p)
        return false;
    value = std::string_view(p, static_cast<std::size_t>(q - p));
    return true;
}

} // namespace colsift
