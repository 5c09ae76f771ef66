// The 16-bit grey remap eight pixels at a time with AVX2: every step of the plain kernel, in
// the same order, in vector lanes (no tables: 65536-entry tables miss the cache on real scans).
#include "kernels/remap16.hpp"
#include "kernels/remap_tables.hpp"

#if defined(VARNELLE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace varnelle::detail {

namespace {

#define VARNELLE_AVX2 __attribute__((target("avx2")))

constexpr float kScale16 = std::bit_cast<float>(0x477FFF00u);  // 65535
constexpr std::int8_t kZ = -128;                                // a shuffle index that yields zero

// Samples 0..23 of eight pixels come in three 16-byte loads of eight samples each. Per channel,
// each load gives some of the eight values: red takes samples 0, 3, ..., 21, green 1, 4, ..., 22,
// blue 2, 5, ..., 23; each pattern puts its samples at their place among the eight outputs.
alignas(16) constexpr std::int8_t kSplit[3][3][16] = {
    {// red: samples 0 3 6 | 9 12 15 | 18 21
     {0, 1, 6, 7, 12, 13, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
     {kZ, kZ, kZ, kZ, kZ, kZ, 2, 3, 8, 9, 14, 15, kZ, kZ, kZ, kZ},
     {kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 4, 5, 10, 11}},
    {// green: samples 1 4 7 | 10 13 | 16 19 22
     {2, 3, 8, 9, 14, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
     {kZ, kZ, kZ, kZ, kZ, kZ, 4, 5, 10, 11, kZ, kZ, kZ, kZ, kZ, kZ},
     {kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 0, 1, 6, 7, 12, 13}},
    {// blue: samples 2 5 | 8 11 14 | 17 20 23
     {4, 5, 10, 11, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
     {kZ, kZ, kZ, kZ, 0, 1, 6, 7, 12, 13, kZ, kZ, kZ, kZ, kZ, kZ},
     {kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 2, 3, 8, 9, 14, 15}},
};
// The eight grey values (packed 16-bit) spread back to three samples each.
alignas(16) constexpr std::int8_t kSpread[3][16] = {
    {0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5},
    {4, 5, 6, 7, 6, 7, 6, 7, 8, 9, 8, 9, 8, 9, 10, 11},
    {10, 11, 10, 11, 12, 13, 12, 13, 12, 13, 14, 15, 14, 15, 14, 15},
};

VARNELLE_AVX2 inline __m128i pattern(const std::int8_t* p) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// One channel of eight pixels: stretched, clamped to [0, 1] and weighted, as stretch16() does.
// max(s, 0) and min(., 1) give what the plain comparisons give: s is never NaN, and never -0
// (x / 65535 - b is +0 when the two are equal).
VARNELLE_AVX2 inline __m256 weighted(__m128i samples, __m256 black, __m256 range, __m256 weight) noexcept {
    const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(samples));
    __m256 s = _mm256_div_ps(x, _mm256_set1_ps(kScale16));
    s = _mm256_sub_ps(s, black);
    s = _mm256_div_ps(s, range);
    s = _mm256_min_ps(_mm256_max_ps(s, _mm256_setzero_ps()), _mm256_set1_ps(kOne));
    return _mm256_mul_ps(s, weight);
}

// The kernel's constants for one call.
struct Lanes {
    __m256 black[3];
    __m256 range[3];
    __m256 weight[3];
};

// The grey values of eight pixels, given their red, green and blue samples, packed 16-bit.
VARNELLE_AVX2 inline __m128i grey8(const Lanes& l, __m128i red, __m128i green, __m128i blue) noexcept {
    const __m256 pr = weighted(red, l.black[0], l.range[0], l.weight[0]);
    const __m256 pg = weighted(green, l.black[1], l.range[1], l.weight[1]);
    const __m256 pb = weighted(blue, l.black[2], l.range[2], l.weight[2]);
    const __m256 y = _mm256_add_ps(_mm256_add_ps(pr, pg), pb);
    const __m256 z = _mm256_mul_ps(y, _mm256_set1_ps(kScale16));
    // Half away from zero for 0 <= z < 2^23: the fraction z - trunc(z) is exact there.
    const __m256i t = _mm256_cvttps_epi32(z);
    const __m256 frac = _mm256_sub_ps(z, _mm256_cvtepi32_ps(t));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
    const __m256i q = _mm256_sub_epi32(t, up);  // up is -1 where the fraction is >= 1/2
    // Saturating pack to 0..65535 (the clamp of the plain kernel), lanes put back in order.
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(q, q), 0x08));
}

// Blocks of eight grey pixels (r = g = b: every pixel of a grey master) take their results
// from a table of grey8() over all 65536 values, built when the image is large enough to repay
// it. Scalar lookups: vector gathers are slow on processors with the gather-sampling fix.
constexpr std::size_t kGreyTablePixels = 1u << 16;

}  // namespace

VARNELLE_AVX2 void remap16_avx2(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                                const ChannelPoints& white) {
    const float weights[3] = {kWeightRed, kWeightGreen, kWeightBlue};
    Lanes lanes{};
    __m128i split[3][3];
    for (std::size_t c = 0; c < 3; ++c) {
        const Stretch st = make_stretch(black[c], white[c]);
        lanes.black[c] = _mm256_set1_ps(st.black);
        lanes.range[c] = _mm256_set1_ps(st.range);
        lanes.weight[c] = _mm256_set1_ps(weights[c]);
        for (std::size_t k = 0; k < 3; ++k) {
            split[c][k] = pattern(kSplit[c][k]);
        }
    }
    const __m128i spread[3] = {pattern(kSpread[0]), pattern(kSpread[1]), pattern(kSpread[2])};

    const std::size_t pixels = samples / 3;
    // Each entry holds its grey value four times, so that one 8-byte store writes a pixel.
    std::vector<std::uint64_t> grey_table;
    if (pixels >= kGreyTablePixels) {
        grey_table.resize(65536);
        const __m128i step = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        alignas(16) std::uint16_t values8[8];
        for (std::size_t v = 0; v < 65536; v += 8) {
            const __m128i values = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(v)), step);
            _mm_store_si128(reinterpret_cast<__m128i*>(values8), grey8(lanes, values, values, values));
            for (std::size_t j = 0; j < 8; ++j) {
                grey_table[v + j] = values8[j] * 0x0001000100010001ull;
            }
        }
    }
    // Sample j of a block against sample j + 1: equal in every pair that lies inside one pixel
    // (j % 3 != 2) exactly when the eight pixels are grey. The other lanes are ignored.
    const __m128i ignore[3] = {_mm_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0), _mm_setr_epi16(-1, 0, 0, -1, 0, 0, -1, 0),
                               _mm_setr_epi16(0, -1, 0, 0, -1, 0, 0, -1)};

    const std::size_t blocks = pixels / 8;
    std::uint16_t* p = data;
    for (std::size_t i = 0; i < blocks; ++i, p += 24) {
        const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))};
        // The comparison reads one sample past the block: not for the last block of the buffer.
        if (!grey_table.empty() && (i + 1) * 24 < samples) {
            __m128i all = _mm_set1_epi16(-1);
            for (std::size_t k = 0; k < 3; ++k) {
                const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * k + 1));
                all = _mm_and_si128(all, _mm_or_si128(_mm_cmpeq_epi16(in[k], next), ignore[k]));
            }
            if (_mm_movemask_epi8(all) == 0xFFFF) {
                // Grey: every value read before any store; each 8-byte store also writes the
                // next pixel's first sample, which the next store puts right, and the last
                // pixel takes six bytes only.
                std::uint64_t q[8];
                for (std::size_t j = 0; j < 8; ++j) {
                    q[j] = grey_table[p[3 * j]];
                }
                for (std::size_t j = 0; j < 7; ++j) {
                    std::memcpy(p + 3 * j, &q[j], 8);
                }
                std::memcpy(p + 21, &q[7], 6);
                continue;
            }
        }
        __m128i v[3];
        for (std::size_t c = 0; c < 3; ++c) {
            v[c] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(in[0], split[c][0]), _mm_shuffle_epi8(in[1], split[c][1])),
                                _mm_shuffle_epi8(in[2], split[c][2]));
        }
        const __m128i grey = grey8(lanes, v[0], v[1], v[2]);
        for (std::size_t k = 0; k < 3; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8 * k), _mm_shuffle_epi8(grey, spread[k]));
        }
    }
    // The last pixels (fewer than eight) with the plain kernel.
    remap16_to_grey_with(Remap16Kernel::reference, p, (pixels - blocks * 8) * 3, black, white);
}

}  // namespace varnelle::detail

#endif  // VARNELLE_HAVE_AVX2_KERNEL
