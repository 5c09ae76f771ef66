#include "levels/remap.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "levels/grey_runs.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VARNELLE_HAVE_AVX2_KERNEL 1
#endif

namespace varnelle {

namespace {

// Constants by bit pattern, so that no decimal literal can round differently.
constexpr float kScale = std::bit_cast<float>(0x437F0000u);      // 255
constexpr float kMinRange = std::bit_cast<float>(0x34000000u);   // 2^-23
constexpr float kOne = std::bit_cast<float>(0x3F800000u);        // 1
constexpr float kWeightRed = std::bit_cast<float>(0x3E991687u);  // nearest to 0.299
// One ulp below the float nearest to 0.587, so that the weights sum to just below 1.
constexpr float kWeightGreen = std::bit_cast<float>(0x3F1645A1u);
constexpr float kWeightBlue = std::bit_cast<float>(0x3DE978D5u);  // nearest to 0.114

struct Stretch {
    float black;  // black point / 255
    float range;  // white point / 255 - black, at least kMinRange
};

// Per-channel constants: divisions done once per call, never a reciprocal.
Stretch make_stretch(std::uint8_t black_point, std::uint8_t white_point) {
    const float black = static_cast<float>(black_point) / kScale;
    const float diff = static_cast<float>(white_point) / kScale - black;
    return {black, diff > kMinRange ? diff : kMinRange};
}

// Channel value stretched and clamped to [0, 1]; value and black point are scaled separately.
float stretch(std::uint8_t value, const Stretch& c) {
    float s = static_cast<float>(value) / kScale;
    s = s - c.black;
    s = s / c.range;
    if (s < 0.0f) {
        return 0.0f;
    }
    return s > kOne ? kOne : s;
}

// Weighted grey byte of three stretched channels: (r + g) + b, then x255, rounded half up.
std::uint8_t grey_byte(float red, float green, float blue) {
    const float pr = red * kWeightRed;
    const float pg = green * kWeightGreen;
    const float pb = blue * kWeightBlue;
    const float y = (pr + pg) + pb;
    const float z = y * kScale;
    float q = std::round(z);  // halfway cases away from zero
    q = q < 0.0f ? 0.0f : (q > kScale ? kScale : q);
    return static_cast<std::uint8_t>(q);
}

void remap_reference(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white) {
    const Stretch r = make_stretch(black[0], white[0]);
    const Stretch g = make_stretch(black[1], white[1]);
    const Stretch b = make_stretch(black[2], white[2]);
    std::uint8_t* p = data;
    const std::size_t pixels = size / 3;
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        const std::uint8_t grey = grey_byte(stretch(p[0], r), stretch(p[1], g), stretch(p[2], b));
        p[0] = grey;
        p[1] = grey;
        p[2] = grey;
    }
}

// z rounded half up, for 0 <= z < 256: the fraction z - trunc(z) is exact there (both
// terms lie within a factor of two of each other, or trunc(z) is 0), so comparing it with
// one half rounds exactly as std::round does.
inline int round_half_up(float z) noexcept {
    const int t = static_cast<int>(z);
    const float frac = z - static_cast<float>(t);
    return frac >= 0.5f ? t + 1 : t;
}

// Each product t_c * w_c depends on one byte of one channel, so a 256-entry table per channel
// holds exactly the values the per-pixel steps would compute; the sum, the scaling and the
// rounding remain per pixel, in the same order.
struct RemapTables {
    alignas(64) std::array<std::array<float, 256>, 3> weighted;
    // The whole result for an exactly grey pixel (v, v, v), as a byte and as a 32-bit word.
    alignas(64) std::array<std::int32_t, 256> grey;

    RemapTables(const ChannelPoints& black, const ChannelPoints& white) noexcept {
        constexpr std::array<float, 3> weights{kWeightRed, kWeightGreen, kWeightBlue};
        // The steps of stretch(), one channel at a time over all 256 values, so that the
        // compiler can run the divisions side by side; x / 255 is shared by the channels.
        std::array<float, 256> scaled;
        for (std::size_t v = 0; v < 256; ++v) {
            scaled[v] = static_cast<float>(v) / kScale;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            const Stretch st = make_stretch(black[c], white[c]);
            for (std::size_t v = 0; v < 256; ++v) {
                float s = scaled[v] - st.black;
                s = s / st.range;
                s = s < 0.0f ? 0.0f : (s > kOne ? kOne : s);
                weighted[c][v] = s * weights[c];
            }
        }
        for (std::size_t v = 0; v < 256; ++v) {
            grey[v] = pixel(v, v, v);
        }
    }

    std::int32_t pixel(std::size_t r, std::size_t g, std::size_t b) const noexcept {
        const float y = (weighted[0][r] + weighted[1][g]) + weighted[2][b];
        const int q = round_half_up(y * kScale);
        // y lies in [0, 0.99999994], so q is already a byte; the clamp guards the conversion.
        return q < 0 ? 0 : (q > 255 ? 255 : q);
    }
};

inline void put_grey(std::uint8_t* p, std::int32_t q) noexcept {
    const auto byte = static_cast<std::uint8_t>(q);
    p[0] = byte;
    p[1] = byte;
    p[2] = byte;
}

// `count` pixels one at a time from the tables.
void remap_pixels(const RemapTables& t, std::uint8_t* p, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        put_grey(p, t.pixel(p[0], p[1], p[2]));
    }
}

void remap_portable(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white) {
    const RemapTables t(black, white);
    const std::size_t pixels = size / 3;
    const std::size_t runs = size > 0 ? (size - 1) / detail::kRunBytes : 0;
    std::uint8_t* p = data;
    detail::GreyRunFilter filter;
    for (std::size_t r = 0; r < runs; ++r, p += detail::kRunBytes) {
        if (filter.grey(p)) {
            for (std::size_t i = 0; i < detail::kRunBytes; i += 3) {
                put_grey(p + i, t.grey[p[i]]);
            }
        } else {
            remap_pixels(t, p, detail::kRunPixels);
        }
    }
    remap_pixels(t, p, pixels - runs * detail::kRunPixels);
}

#if defined(VARNELLE_HAVE_AVX2_KERNEL)

#define VARNELLE_AVX2 __attribute__((target("avx2")))

constexpr std::int8_t kZ = -128;  // a shuffle index that yields a zero byte

// Grey runs. The 32 grey values of a run are gathered from six 16-byte loads (byte 3i of
// the run; the three loads of each half share one pattern, since 48 is a multiple of 3),
// looked up 16 at a time in the byte table, and spread back to three bytes each.
alignas(16) constexpr std::int8_t kGather[3][16] = {
    {0, 3, 6, 9, 12, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
    {kZ, kZ, kZ, kZ, kZ, kZ, 2, 5, 8, 11, 14, kZ, kZ, kZ, kZ, kZ},
    {kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, 1, 4, 7, 10, 13},
};
alignas(16) constexpr std::int8_t kSpread[3][16] = {
    {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
    {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
    {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15},
};

VARNELLE_AVX2 inline __m128i load16(const void* p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

VARNELLE_AVX2 inline __m128i selector(const std::int8_t* s) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(s));
}

// The byte table as 16 rows of 16, each row in both 128-bit lanes. The table never falls
// (each step of the grey value is monotonic), so its rows of all 0 form a prefix, which adds
// nothing to the lookup, and its rows of all 255 a suffix, which one comparison covers.
struct GreyRows {
    __m256i row[16];
    std::size_t first = 0;   // first row with a non-zero entry
    std::size_t end = 16;    // rows from here on are all 255
};

VARNELLE_AVX2 inline GreyRows grey_rows(const RemapTables& t) noexcept {
    alignas(16) std::uint8_t bytes[256];
    for (std::size_t v = 0; v < 256; ++v) {
        bytes[v] = static_cast<std::uint8_t>(t.grey[v]);
    }
    GreyRows rows;
    for (std::size_t k = 0; k < 16; ++k) {
        rows.row[k] = _mm256_broadcastsi128_si256(load16(bytes + 16 * k));
    }
    const auto row_is = [&](std::size_t k, std::uint8_t value) {
        for (std::size_t j = 0; j < 16; ++j) {
            if (bytes[16 * k + j] != value) {
                return false;
            }
        }
        return true;
    };
    while (rows.first < 16 && row_is(rows.first, 0)) {
        ++rows.first;
    }
    while (rows.end > rows.first && row_is(rows.end - 1, 255)) {
        --rows.end;
    }
    return rows;
}

// table[x] for 32 bytes: row k answers where x - 16k lies in 0..15; adding 0x70 with
// saturation sets the top bit (a zero result) for every other x and keeps the low nibble.
VARNELLE_AVX2 inline __m256i lookup32(const GreyRows& rows, __m256i x) noexcept {
    const __m256i sixteen = _mm256_set1_epi8(16);
    const __m256i bias = _mm256_set1_epi8(0x70);
    __m256i acc = _mm256_setzero_si256();
    if (rows.end < 16) {
        // x >= 16 * end exactly where max(x, 16 * end) == x.
        const __m256i from = _mm256_set1_epi8(static_cast<char>(16 * rows.end));
        acc = _mm256_cmpeq_epi8(_mm256_max_epu8(x, from), x);
    }
    __m256i y = _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(16 * rows.first)));
    for (std::size_t k = rows.first; k < rows.end; ++k) {
        acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(rows.row[k], _mm256_adds_epu8(y, bias)));
        y = _mm256_sub_epi8(y, sixteen);
    }
    return acc;
}

VARNELLE_AVX2 inline __m128i gather_grey16(const std::uint8_t* p) noexcept {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(load16(p), selector(kGather[0])),
                                     _mm_shuffle_epi8(load16(p + 16), selector(kGather[1]))),
                        _mm_shuffle_epi8(load16(p + 32), selector(kGather[2])));
}

VARNELLE_AVX2 inline void spread_grey16(std::uint8_t* p, __m128i q) noexcept {
    for (std::size_t k = 0; k < 3; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * k), _mm_shuffle_epi8(q, selector(kSpread[k])));
    }
}

VARNELLE_AVX2 inline void grey_run(const GreyRows& rows, std::uint8_t* p) noexcept {
    const __m128i low = gather_grey16(p);
    const __m128i high = gather_grey16(p + 48);
    const __m256i q = lookup32(rows, _mm256_set_m128i(high, low));
    spread_grey16(p, _mm256_castsi256_si128(q));
    spread_grey16(p + 48, _mm256_extracti128_si256(q, 1));
}

// Colour runs. With many pixels a 256 x 256 table of red plus green (the first addition of
// each pixel, exact for every pair) leaves two lookups and one addition per pixel; scaling
// and rounding run eight pixels at a time.
struct PairTable {
    alignas(64) std::array<float, 65536> red_green;  // [green * 256 + red]

    explicit PairTable(const RemapTables& t) noexcept {
        for (std::size_t g = 0; g < 256; ++g) {
            for (std::size_t r = 0; r < 256; ++r) {
                red_green[g * 256 + r] = t.weighted[0][r] + t.weighted[1][g];
            }
        }
    }
};

// Spreads eight result bytes to the 24 bytes of eight pixels.
alignas(16) constexpr std::int8_t kSpreadEightLow[16] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5};
alignas(16) constexpr std::int8_t kSpreadEightHigh[16] = {5, 5, 6, 6, 6, 7, 7, 7, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ};

// z * 255 rounded half up for eight sums y, written to all three bytes of eight pixels;
// the same operations, in the same order, as RemapTables::pixel.
VARNELLE_AVX2 inline void store_eight(std::uint8_t* p, __m256 y) noexcept {
    const __m256 z = _mm256_mul_ps(y, _mm256_set1_ps(kScale));
    const __m256i whole = _mm256_cvttps_epi32(z);
    const __m256 frac = _mm256_sub_ps(z, _mm256_cvtepi32_ps(whole));
    // All ones (-1) where the fraction is at least one half.
    const __m256 up = _mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256i q = _mm256_min_epi32(_mm256_sub_epi32(whole, _mm256_castps_si256(up)), _mm256_set1_epi32(255));
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i bytes = _mm_packus_epi16(words, words);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(bytes, selector(kSpreadEightLow)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_shuffle_epi8(bytes, selector(kSpreadEightHigh)));
}

// Eight pixels through the pair table: scalar lookups and one scalar addition each, which
// this processor does faster than vector gathers. The red-green index is one 16-bit load
// (x86 is little-endian: red is the low byte), so that each pixel costs loads, not shifts.
VARNELLE_AVX2 inline void colour_eight_pairs(const PairTable& pairs, const RemapTables& t, std::uint8_t* p) noexcept {
    float y[8];
    for (std::size_t k = 0; k < 8; ++k) {
        std::uint16_t rg = 0;
        std::memcpy(&rg, p + 3 * k, sizeof rg);
        y[k] = pairs.red_green[rg] + t.weighted[2][p[3 * k + 2]];
    }
    // Assembled in registers: eight narrow stores and one wide reload would stall.
    store_eight(p, _mm256_setr_ps(y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7]));
}

// Eight pixels straight from the three channel tables.
VARNELLE_AVX2 inline void colour_eight(const RemapTables& t, std::uint8_t* p) noexcept {
    alignas(32) float y[8];
    for (std::size_t k = 0; k < 8; ++k) {
        y[k] = (t.weighted[0][p[3 * k]] + t.weighted[1][p[3 * k + 1]]) + t.weighted[2][p[3 * k + 2]];
    }
    store_eight(p, _mm256_load_ps(y));
}

// The pair table costs 64 Ki additions: worth it from a megapixel on.
constexpr std::size_t kPairTableFrom = std::size_t{1} << 20;

VARNELLE_AVX2 void remap_avx2(std::uint8_t* data, std::size_t size, const ChannelPoints& black,
                              const ChannelPoints& white) {
    const RemapTables t(black, white);
    const GreyRows rows = grey_rows(t);
    const std::size_t pixels = size / 3;
    const std::size_t runs = size > 0 ? (size - 1) / detail::kRunBytes : 0;
    // A scratch table: without the memory for it, the channel tables do the same job.
    std::unique_ptr<PairTable> pairs;
    if (pixels >= kPairTableFrom) {
        pairs.reset(new (std::nothrow) PairTable(t));
    }
    std::uint8_t* p = data;
    detail::GreyRunFilter filter;
    for (std::size_t r = 0; r < runs; ++r, p += detail::kRunBytes) {
        if (filter.grey(p)) {
            grey_run(rows, p);
        } else if (pairs) {
            for (std::size_t i = 0; i < detail::kRunBytes; i += 24) {
                colour_eight_pairs(*pairs, t, p + i);
            }
        } else {
            for (std::size_t i = 0; i < detail::kRunBytes; i += 24) {
                colour_eight(t, p + i);
            }
        }
    }
    remap_pixels(t, p, pixels - runs * detail::kRunPixels);
}

bool cpu_has_avx2() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif  // VARNELLE_HAVE_AVX2_KERNEL

}  // namespace

bool remap_to_grey_with(RemapKernel kernel, std::uint8_t* data, std::size_t size, const ChannelPoints& black,
                        const ChannelPoints& white) {
    switch (kernel) {
        case RemapKernel::reference:
            remap_reference(data, size, black, white);
            return true;
        case RemapKernel::portable:
            remap_portable(data, size, black, white);
            return true;
        case RemapKernel::avx2:
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
            if (cpu_has_avx2()) {
                remap_avx2(data, size, black, white);
                return true;
            }
#endif
            return false;
    }
    return false;
}

void remap_to_grey(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white) {
    if (size / 3 < 64) {
        remap_reference(data, size, black, white);  // too few pixels to pay for the tables
        return;
    }
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
    if (cpu_has_avx2()) {
        remap_avx2(data, size, black, white);
        return;
    }
#endif
    remap_portable(data, size, black, white);
}

void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white) {
    remap_to_grey(image.data(), image.size(), black, white);
}

}  // namespace varnelle
