#include "kernels/smooth16_avx2.hpp"

#include <cstddef>

#include "kernels/cpu_features.hpp"

#if defined(VARNELLE_AVX2_BUILD)
#include <immintrin.h>

namespace varnelle {

namespace {

constexpr std::size_t kRegs = 16;  // sixteen bins to a register

// Bins 16i..16i+15 of the 64-bit histogram as sixteen 16-bit lanes. packus narrows
// each 64-bit bin as the 32-bit pair (bin, 0), which leaves the order of
// pairs of bins shuffled across the two halves; one permutation restores it.
VARNELLE_AVX2 inline __m256i narrow16(const std::uint64_t* bins) noexcept {
    const auto* p = reinterpret_cast<const __m256i*>(bins);
    const __m256i a = _mm256_packus_epi32(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
    const __m256i b = _mm256_packus_epi32(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3));
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi32(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

VARNELLE_AVX2 inline void widen16(__m256i x, std::uint64_t* bins) noexcept {
    auto* p = reinterpret_cast<__m256i*>(bins);
    const __m128i low = _mm256_castsi256_si128(x);
    const __m128i high = _mm256_extracti128_si256(x, 1);
    _mm256_storeu_si256(p, _mm256_cvtepu16_epi64(low));
    _mm256_storeu_si256(p + 1, _mm256_cvtepu16_epi64(_mm_srli_si128(low, 8)));
    _mm256_storeu_si256(p + 2, _mm256_cvtepu16_epi64(high));
    _mm256_storeu_si256(p + 3, _mm256_cvtepu16_epi64(_mm_srli_si128(high, 8)));
}

// One pass on the sixteen bins of `cur`, given the registers before and after it:
// floor(c/2) + floor(l/4) + floor(r/4), which never exceeds the largest of the three.
VARNELLE_AVX2 inline __m256i pass16(__m256i before, __m256i cur, __m256i after) noexcept {
    // Left neighbours: the last bin of `before`, then cur's bins 0..14.
    const __m256i left = _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(before, cur, 0x21), 14);
    // Right neighbours: cur's bins 1..15, then the first bin of `after`.
    const __m256i right = _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, after, 0x21), cur, 2);
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(cur, 1), _mm256_srli_epi16(left, 2)),
                            _mm256_srli_epi16(right, 2));
}

VARNELLE_AVX2 void smooth16(ChannelHistogram& hist, std::uint64_t passes) noexcept {
    __m256i x[kRegs];
    for (std::size_t i = 0; i < kRegs; ++i) {
        x[i] = narrow16(hist.data() + 16 * i);
    }
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        // An edge bin is its own missing neighbour: registers of the first and the last bin.
        __m256i before = _mm256_set1_epi16(static_cast<short>(_mm256_extract_epi16(x[0], 0)));
        const __m256i past_end = _mm256_set1_epi16(static_cast<short>(_mm256_extract_epi16(x[kRegs - 1], 15)));
        __m256i cur = x[0];
        for (std::size_t i = 0; i < kRegs; ++i) {
            const __m256i after = i + 1 < kRegs ? x[i + 1] : past_end;
            x[i] = pass16(before, cur, after);  // the old values move on in before and cur
            before = cur;
            cur = after;
        }
    }
    for (std::size_t i = 0; i < kRegs; ++i) {
        widen16(x[i], hist.data() + 16 * i);
    }
}

}  // namespace

bool smooth16_avx2(ChannelHistogram& hist, std::uint64_t passes) noexcept {
    if (!detail::cpu_has_avx2()) {
        return false;
    }
    smooth16(hist, passes);
    return true;
}

}  // namespace varnelle

#else

namespace varnelle {

bool smooth16_avx2(ChannelHistogram&, std::uint64_t) noexcept { return false; }

}  // namespace varnelle

#endif
