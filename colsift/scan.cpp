// The scan paths, one function each; see scan.hpp for the masks they write.
#include "scan.hpp"

#include "selector.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace colsift {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101, high_bits = 0x8080808080808080,
                        low7 = 0x7f7f7f7f7f7f7f7f;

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

bool scan_portable(const char* p, std::size_t n, std::uint64_t* masks, const scan_tables&,
                   bool after_sep)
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

bool scan_sse2(const char* p, std::size_t n, std::uint64_t* masks, const scan_tables&,
               bool after_sep)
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

// A nibble table as two vectors, each table twice.
struct avx2_table {
    __m256i low, high;
};

[[gnu::target("avx2"), gnu::always_inline]] inline avx2_table to_avx2(const nibble_table& t)
{
    return {_mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low.data()))),
            _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high.data())))};
}

// The bits of the table that each byte of x has.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i look_up(const avx2_table& t, __m256i x)
{
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    return _mm256_and_si256(
        _mm256_shuffle_epi8(t.low, _mm256_and_si256(x, nibble)),
        _mm256_shuffle_epi8(t.high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

template <bool two_bytes>
[[gnu::target("avx2"), gnu::always_inline]] inline avx2_bits
scan_avx2_half(const char* p, const avx2_table& first, const avx2_table& second, __m256i& control)
{
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i end =
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(x, zero));
    const __m256i any = _mm256_or_si256(end, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
    __m256i in = look_up(first, x);
    if constexpr (two_bytes)
        in = _mm256_and_si256(
            in, look_up(second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1))));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(' ' - 1)), x);
    control = _mm256_or_si256(control, _mm256_andnot_si256(end, ctrl));
    const auto bits = [](int m) { return std::uint64_t{static_cast<std::uint32_t>(m)}; };
    return {bits(_mm256_movemask_epi8(any)), bits(_mm256_movemask_epi8(end)),
            bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, zero)))};
}

template <bool two_bytes>
[[gnu::target("avx2")]] bool scan_avx2(const char* p, std::size_t n, std::uint64_t* masks,
                                       const scan_tables& t, bool after_sep)
{
    const avx2_table first = to_avx2(t.first), second = to_avx2(t.second);
    __m256i control = _mm256_setzero_si256();
    for (std::size_t k = 0; 64 * k < n; ++k, p += 64) {
        const avx2_bits a = scan_avx2_half<two_bytes>(p, first, second, control);
        const avx2_bits b = scan_avx2_half<two_bytes>(p + 32, first, second, control);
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

// The paths colsift prefers, the fastest first; avx2_pairs, which is avx2 testing the second
// byte of every field, is not among them.
constexpr scan_path preference[] = {scan_path::avx2, scan_path::sse2, scan_path::portable};

// Whether this processor can run path p.
bool runs_here(scan_path p)
{
    switch (p) {
    case scan_path::portable:
        return true;
#if defined(__x86_64__)
    case scan_path::sse2:
        return true;
    case scan_path::avx2:
    case scan_path::avx2_pairs:
        return has_avx2();
#endif
    default:
        return false;
    }
}

} // namespace

std::vector<scan_path> usable_paths()
{
    std::vector<scan_path> paths;
    for (const scan_path p : all_paths)
        if (runs_here(p))
            paths.push_back(p);
    return paths;
}

scan_path fastest_path()
{
    for (const scan_path p : preference)
        if (runs_here(p))
            return p;
    return scan_path::portable;
}

bool usable_path_named(std::string_view name, scan_path& p)
{
    for (const scan_path q : all_paths)
        if (name == path_name(q) && runs_here(q)) {
            p = q;
            return true;
        }
    return false;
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
    case scan_path::avx2_pairs:
        return "avx2-pairs";
    }
    return "?";
}

scan_fn scan_function(scan_path path, bool two_bytes)
{
#if defined(__x86_64__)
    if (path == scan_path::sse2)
        return scan_sse2;
    if (path == scan_path::avx2_pairs || (path == scan_path::avx2 && two_bytes))
        return scan_avx2<true>;
    if (path == scan_path::avx2)
        return scan_avx2<false>;
#else
    (void)path;
    (void)two_bytes;
#endif
    return scan_portable;
}

} // namespace colsift
