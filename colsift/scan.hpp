// The scan paths: the ways of finding spaces, line ends and the fields that a selector may match,
// many input bytes at a time. All give the same masks; the wider ones are faster.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace colsift {

// avx2 tests a field's second byte too while that pays (see scan_function); avx2_pairs always
// does, so that the tests run that scan whatever their input.
enum class scan_path : std::uint8_t { portable, sse2, avx2, avx2_pairs };
constexpr scan_path all_paths[] = {scan_path::portable, scan_path::sse2, scan_path::avx2,
                                   scan_path::avx2_pairs};

// The paths this processor can run, the portable one first.
std::vector<scan_path> usable_paths();
// The fastest usable path: the one colsift takes.
scan_path fastest_path();
// "portable", "sse2", "avx2", "avx2-pairs".
const char* path_name(scan_path p);
// Sets p to the path of that name when this processor can run it; false otherwise.
bool usable_path_named(std::string_view name, scan_path& p);

// The first two bytes that a field may start with to go to a selector, as nibble tables: byte b
// is in the set of table t when t.low[b % 16] & t.high[b / 16] is not zero. Each bit of the
// tables stands for some of the selectors, so that a field passes when its first byte is in the
// first set and its second byte in the second for one same bit.
struct nibble_table {
    std::array<std::uint8_t, 16> low{}, high{};
};
struct scan_tables {
    nibble_table first, second;
};

// Writes, for the 64-byte words that hold the n bytes at p, three masks per word: the
// separators (spaces, newlines, zero bytes), the line ends (newlines, zero bytes), and the field
// starts that may go to a selector. The portable and SSE2 paths mark every field start; AVX2
// only those whose first byte, or first two bytes, pass the tables. `after_sep` tells whether
// the byte before p was a separator. Reads the bytes of whole words, and may read one after. Bits
// of the bytes past n are the caller's to clear. Returns whether a control character other than a
// newline or a zero byte may be among the bytes: without one, the only white space in a field is
// the newline that ends a line's last field.
using scan_fn = bool (*)(const char* p, std::size_t n, std::uint64_t* masks, const scan_tables& t,
                         bool after_sep);

// The scan of a path. With two_bytes, the AVX2 scan tests the second byte of a field too: fewer
// fields are marked in vain, for more work per byte. avx2_pairs always does.
scan_fn scan_function(scan_path path, bool two_bytes);

} // namespace colsift
