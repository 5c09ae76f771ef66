// The 16-bit grey remap with AVX2: every step of the plain kernel in vector lanes, two blocks
// of eight pixels at a time (per-channel tables of 65536 entries would not stay in the cache);
// grey pixels half computed, half from a table of results, so that the vector unit and the
// load and store ports share the work.
#include "kernels/remap16.hpp"
#include "kernels/remap_tables.hpp"

#if defined(VARNELLE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace varnelle::detail {

namespace {

// Eight pixels are 24 samples in three vectors a, b, c of eight. Lane i of vector k holds a
// sample of channel (i + 8k) % 3, so two blends per channel collect its eight samples. The
// lanes then hold the pixels in the order 0 3 6 1 4 7 2 5 for red, that order turned by one
// lane for green and by two for blue, which a rotation puts right. The results stay in that
// order; the spread back to three samples per pixel undoes it.
constexpr int kRedFromB = 0x92;    // lanes 1 4 7 (the rest from a)
constexpr int kRedFromC = 0x24;    // lanes 2 5
constexpr int kGreenFromA = 0x92;  // lanes 1 4 7 (the rest from c)
constexpr int kGreenFromB = 0x24;  // lanes 2 5
constexpr int kBlueFromB = 0x49;   // lanes 0 3 6 (the rest from a)
constexpr int kBlueFromC = 0x92;   // lanes 1 4 7

// In that order pixel 0 sits in lane 0, 1 in 3, 2 in 6, 3 in 1, 4 in 4, 5 in 7, 6 in 2 and
// 7 in 5. Each pattern fills one output vector of eight samples.
#define VARNELLE_LANE(l) static_cast<std::int8_t>(2 * (l)), static_cast<std::int8_t>(2 * (l) + 1)
alignas(16) constexpr std::int8_t kSpread[3][16] = {
    // samples 0..7: pixels 0 0 0 1 1 1 2 2
    {VARNELLE_LANE(0), VARNELLE_LANE(0), VARNELLE_LANE(0), VARNELLE_LANE(3), VARNELLE_LANE(3), VARNELLE_LANE(3),
     VARNELLE_LANE(6), VARNELLE_LANE(6)},
    // samples 8..15: pixels 2 3 3 3 4 4 4 5
    {VARNELLE_LANE(6), VARNELLE_LANE(1), VARNELLE_LANE(1), VARNELLE_LANE(1), VARNELLE_LANE(4), VARNELLE_LANE(4),
     VARNELLE_LANE(4), VARNELLE_LANE(7)},
    // samples 16..23: pixels 5 5 6 6 6 7 7 7
    {VARNELLE_LANE(7), VARNELLE_LANE(7), VARNELLE_LANE(2), VARNELLE_LANE(2), VARNELLE_LANE(2), VARNELLE_LANE(5),
     VARNELLE_LANE(5), VARNELLE_LANE(5)},
};
#undef VARNELLE_LANE

// The three channels of eight pixels, eight 16-bit samples each, all in the same lane order.
struct Channels {
    __m128i c[3];
};

VARNELLE_AVX2 inline Channels split(const std::uint16_t* p) noexcept {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i red = _mm_blend_epi16(_mm_blend_epi16(a, b, kRedFromB), c, kRedFromC);
    const __m128i green = _mm_blend_epi16(_mm_blend_epi16(c, a, kGreenFromA), b, kGreenFromB);
    const __m128i blue = _mm_blend_epi16(_mm_blend_epi16(a, b, kBlueFromB), c, kBlueFromC);
    return {{red, _mm_alignr_epi8(green, green, 2), _mm_alignr_epi8(blue, blue, 4)}};
}

// True when all sixteen pixels of two blocks are grey (r = g = b).
VARNELLE_AVX2 inline bool is_grey(const Channels (&s)[2]) noexcept {
    __m128i same = _mm_set1_epi16(-1);
    for (std::size_t b = 0; b < 2; ++b) {
        same = _mm_and_si128(same, _mm_cmpeq_epi16(s[b].c[0], s[b].c[1]));
        same = _mm_and_si128(same, _mm_cmpeq_epi16(s[b].c[0], s[b].c[2]));
    }
    return _mm_movemask_epi8(same) == 0xFFFF;
}

// The kernel's constants for one call.
struct Lanes {
    __m256 black[3];
    __m256 range[3];
    __m256 weight[3];
};

// One channel of eight samples stretched and clamped to [0, 1], as the plain kernel does, with
// v / 65535 as scaled16() computes it. max(s, 0) and min(., 1) give what the plain comparisons
// give: s is never NaN, and never -0 (x - b is +0 when the two are equal).
VARNELLE_AVX2 inline __m256 stretched(__m128i samples, __m256 black, __m256 range) noexcept {
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(samples));
    const __m256 x = _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(kInv65536)), _mm256_mul_ps(v, _mm256_set1_ps(kTail16)));
    const __m256 s = _mm256_div_ps(_mm256_sub_ps(x, black), range);
    return _mm256_min_ps(_mm256_max_ps(s, _mm256_setzero_ps()), _mm256_set1_ps(kOne));
}

// y * 65535 rounded half away from zero, as round_half_away16() does, for eight sums y.
VARNELLE_AVX2 inline __m256i to_sample(__m256 y) noexcept {
    const __m256 z = _mm256_mul_ps(y, _mm256_set1_ps(kScale16));
    return _mm256_cvttps_epi32(_mm256_add_ps(z, _mm256_set1_ps(kJustBelowHalf)));
}

// The grey values of eight pixels, as 32-bit integers: (r + g) + b of the weighted channels.
VARNELLE_AVX2 inline __m256i grey8(const Lanes& l, const Channels& s) noexcept {
    __m256 w[3];
    for (std::size_t c = 0; c < 3; ++c) {
        w[c] = _mm256_mul_ps(stretched(s.c[c], l.black[c], l.range[c]), l.weight[c]);
    }
    return to_sample(_mm256_add_ps(_mm256_add_ps(w[0], w[1]), w[2]));
}

// The same for eight grey pixels when the three channels share their points: equal samples
// and equal constants give one stretch for all three.
VARNELLE_AVX2 inline __m256i grey8_shared(const Lanes& l, const Channels& s) noexcept {
    const __m256 t = stretched(s.c[0], l.black[0], l.range[0]);
    const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(t, l.weight[0]), _mm256_mul_ps(t, l.weight[1])),
                                   _mm256_mul_ps(t, l.weight[2]));
    return to_sample(y);
}

// Eight grey values packed to 16 bits (saturating, which is the clamp of the plain kernel),
// lane order kept.
VARNELLE_AVX2 inline __m128i pack8(__m256i q) noexcept {
    return _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

VARNELLE_AVX2 inline void spread(std::uint16_t* p, __m128i grey) noexcept {
    for (std::size_t k = 0; k < 3; ++k) {
        const __m128i pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8 * k), _mm_shuffle_epi8(grey, pattern));
    }
}

// Two blocks' results, from their 32-bit values, to their 48 samples: one pack for both
// (lanes q0[0..3] q1[0..3] | q0[4..7] q1[4..7]), put back in order.
VARNELLE_AVX2 inline void spread16(std::uint16_t* p, __m256i q0, __m256i q1) noexcept {
    const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi32(q0, q1), 0xD8);
    spread(p, _mm256_castsi256_si128(both));
    spread(p + 24, _mm256_extracti128_si256(both, 1));
}

// Results for grey pixels (v, v, v) by value: 128 KiB, which stays in L2 beside the stream of
// samples (entries of 64 bits, ready to store, would fill all of it).
struct GreyTable {
    std::uint16_t value[65536];
};

VARNELLE_AVX2 void fill(GreyTable& t, const Lanes& l) noexcept {
    const __m128i step = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::size_t v = 0; v < 65536; v += 8) {
        const __m128i values = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(v)), step);
        const Channels s{{values, values, values}};
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t.value + v), pack8(grey8(l, s)));
    }
}

// Eight grey pixels from the table, by scalar loads and stores (vector gathers are slower on
// this kind of processor). All values are read before the first store; each 8-byte store
// writes the grey value to one pixel and to the next pixel's first sample, which the next
// store puts right, and the last pixel takes six bytes.
inline void grey8_table(const GreyTable& t, std::uint16_t* p) noexcept {
    // One multiplication spreads a value to four samples; the empty asm keeps the compiler
    // from turning it into a longer run of shifts and additions.
    std::uint64_t four = 0x0001000100010001ull;
    asm("" : "+r"(four));
    std::uint64_t q[8];
    for (std::size_t j = 0; j < 8; ++j) {
        q[j] = t.value[p[3 * j]] * four;
    }
    for (std::size_t j = 0; j < 7; ++j) {
        std::memcpy(p + 3 * j, &q[j], 8);
    }
    std::memcpy(p + 21, &q[7], 6);
}

// The pixel loops, one per way, each in a function of its own so that its constants stay in
// registers. Each runs over up to `pairs` pairs of blocks from `p` and returns how many it did.

// Colour, stopping before the first grey pair when `stop_at_grey`.
VARNELLE_AVX2 __attribute__((noinline)) std::size_t colour_pairs(const Lanes& l, std::uint16_t* p, std::size_t pairs,
                                                                 bool stop_at_grey) noexcept {
    for (std::size_t i = 0; i < pairs; ++i, p += 48) {
        const Channels s[2] = {split(p), split(p + 24)};
        if (stop_at_grey && is_grey(s)) {
            return i;
        }
        // Step by step for both blocks, so that their two chains of dependent operations (some
        // 60 cycles long) are in flight together.
        __m256 w[2][3];
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t b = 0; b < 2; ++b) {
                w[b][c] = _mm256_mul_ps(stretched(s[b].c[c], l.black[c], l.range[c]), l.weight[c]);
            }
        }
        __m256i q[2];
        for (std::size_t b = 0; b < 2; ++b) {
            q[b] = to_sample(_mm256_add_ps(_mm256_add_ps(w[b][0], w[b][1]), w[b][2]));
        }
        spread16(p, q[0], q[1]);
    }
    return pairs;
}

// Grey pixels, all computed (no table), when the channels share their points; stops before
// the first pair that is not grey.
VARNELLE_AVX2 __attribute__((noinline)) std::size_t grey_pairs_computed(const Lanes& l, std::uint16_t* p,
                                                                        std::size_t pairs) noexcept {
    for (std::size_t i = 0; i < pairs; ++i, p += 48) {
        const Channels s[2] = {split(p), split(p + 24)};
        if (!is_grey(s)) {
            return i;
        }
        spread16(p, grey8_shared(l, s[0]), grey8_shared(l, s[1]));
    }
    return pairs;
}

// Grey pixels, the first block of each pair computed and the second from the table; stops
// before the first pair that is not grey.
template <bool Shared>
VARNELLE_AVX2 __attribute__((noinline)) std::size_t grey_pairs_table(const Lanes& l, const GreyTable& t,
                                                                     std::uint16_t* p, std::size_t pairs) noexcept {
    for (std::size_t i = 0; i < pairs; ++i, p += 48) {
        const Channels s[2] = {split(p), split(p + 24)};
        if (!is_grey(s)) {
            return i;
        }
        spread(p, pack8(Shared ? grey8_shared(l, s[0]) : grey8(l, s[0])));
        grey8_table(t, p + 24);
    }
    return pairs;
}

// The table costs about as much as half a million grey pixels computed: it is built at the
// first grey pair of an image at least this large.
constexpr std::size_t kGreyTablePixels = std::size_t{1} << 20;

}  // namespace

VARNELLE_AVX2 void remap16_avx2(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                                const ChannelPoints& white) {
    const float weights[3] = {kWeightRed, kWeightGreen, kWeightBlue};
    Lanes lanes{};
    for (std::size_t c = 0; c < 3; ++c) {
        const Stretch st = make_stretch(black[c], white[c]);
        lanes.black[c] = _mm256_set1_ps(st.black);
        lanes.range[c] = _mm256_set1_ps(st.range);
        lanes.weight[c] = _mm256_set1_ps(weights[c]);
    }
    const std::size_t pixels = samples / 3;
    const std::size_t pairs = pixels / 16;
    const bool shared = black[0] == black[1] && black[1] == black[2] && white[0] == white[1] && white[1] == white[2];
    // Grey pairs leave the colour loop when a faster way exists for them: the table (in a large
    // image, and while memory for it can be had), or one stretch for three channels.
    bool use_table = pixels >= kGreyTablePixels;
    std::unique_ptr<GreyTable> table;
    std::size_t i = 0;
    while (i < pairs) {
        i += colour_pairs(lanes, data + 48 * i, pairs - i, use_table || shared);
        if (i == pairs) {
            break;
        }
        // Pair i is grey: the grey loops take at least that one.
        if (use_table && !table) {
            table.reset(new (std::nothrow) GreyTable);
            use_table = table != nullptr;
            if (table) {
                fill(*table, lanes);
            }
        }
        if (table) {
            i += shared ? grey_pairs_table<true>(lanes, *table, data + 48 * i, pairs - i)
                        : grey_pairs_table<false>(lanes, *table, data + 48 * i, pairs - i);
        } else if (shared) {
            i += grey_pairs_computed(lanes, data + 48 * i, pairs - i);
        }
    }
    std::uint16_t* p = data + 48 * pairs;
    if (pixels - pairs * 16 >= 8) {
        spread(p, pack8(grey8(lanes, split(p))));
        p += 24;
    }
    // The last pixels (fewer than eight) with the plain kernel.
    remap16_to_grey_with(Remap16Kernel::reference, p, static_cast<std::size_t>(data + pixels * 3 - p), black, white);
}

}  // namespace varnelle::detail

#endif  // VARNELLE_HAVE_AVX2_KERNEL
