// The scan paths: the ways of finding spaces, line ends and the fields that a selector may match,
// many input bytes at a time. All give the same masks; the wider ones are faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace colsift {

enum class scan_path : std::uint8_t { portable, sse2, avx2 };

// The paths this processor can run, the portable one first.
std::vector<scan_path> usable_paths();
// The fastest usable path: the one colsift takes.
scan_path fastest_path();
const char* path_name(scan_path p);

// Writes, for the 64-byte words that hold the n bytes at p, three masks per word: the
// separators (spaces, newlines, zero bytes), the line ends (newlines, zero bytes), and the field
// starts that may go to a selector. The portable and SSE2 paths mark every field start; AVX2
// only those whose first byte b passes the nibble tables (low[b % 16] & high[b / 16] is not
// zero). `after_sep` tells whether the byte before p was a separator. Bits of the bytes past n
// are the caller's to clear. Returns whether a control character other than a newline or a zero
// byte may be among the bytes: without one, the only white space in a field is the newline that
// ends a line's last field.
using scan_fn = bool (*)(const char* p, std::size_t n, std::uint64_t* masks,
                         const std::uint8_t* low, const std::uint8_t* high, bool after_sep);

scan_fn scan_function(scan_path path);

} // namespace colsift
