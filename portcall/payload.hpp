// The JSON message of a record (-j): what subscribers that want labels and values, not a line
// to parse, get from the broker.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace portcall {

// Appends `text` to `out` as the inside of a JSON string (no quotes): '"', '\\' and the control
// characters below 0x20 escaped (\n, \t and the like, \u00XX for the rest), valid UTF-8 as it
// is, and each maximal run of bytes that is not valid UTF-8 (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a code point beyond U+10FFFF) as one
// \ufffd, the replacement character, so that the string always parses.
void append_json_string(std::string& out, std::string_view text);

// Whether `text` is a number as JSON writes one: an optional '-', 0 or digits that do not start
// with 0, an optional fraction, an optional exponent. 007, +5, .5, 5. and nan are not.
bool is_json_number(std::string_view text);

// The JSON object of one record, for a clock reading `at` and its UTC stamp `stamp`:
//   {"time":"2026-12-17T22:04:21.123Z","ut":1797545061,"line":"ID=7 T=21.5\n"...,
//    "fields":{"ID":7,"T":21.5}}
// "line" is the record text (a final line feed left out), "fields" holds every token of it,
// white space between them, of the form LABEL=VALUE with a label that is not empty: the label
// is the text before the first '=', the value a JSON number when its text is one and a string
// otherwise. Of a label that comes twice the last value counts, in the place of the first.
// Tokens without '=' are in "line" only. The object is made in memory that the next record
// uses again, so that a record costs no allocation once the longest has been seen.
class json_record {
  public:
    // Valid until the next call.
    const std::string& make(std::string_view text, const timespec& at, std::string_view stamp);

  private:
    struct field {
        std::string_view label, value;
    };
    std::vector<field> fields_;
    std::string out_;
};

} // namespace portcall
