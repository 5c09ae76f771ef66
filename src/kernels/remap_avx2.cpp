// The grey remap eight pixels at a time with AVX2: byte-table lookups for grey runs,
// the channel tables (or a red-green pair table) for colour, vector scaling and rounding.
#include "kernels/remap_tables.hpp"

#if defined(VARNELLE_HAVE_AVX2_KERNEL)

#include <immintrin.h>

#include <cstring>
#include <memory>
#include <new>

#include "kernels/grey_runs.hpp"

namespace varnelle::detail {

namespace {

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

VARNELLE_AVX2 inline __m128i load_m128(const void* p) noexcept {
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

// Filled in place: half a kilobyte, not worth a copy on a small image.
VARNELLE_AVX2 inline void fill_grey_rows(const RemapTables& t, GreyRows& rows) noexcept {
    alignas(16) std::uint8_t bytes[256];
    for (std::size_t v = 0; v < 256; ++v) {
        bytes[v] = static_cast<std::uint8_t>(t.grey[v]);
    }
    rows.first = 0;
    rows.end = 16;
    for (std::size_t k = 0; k < 16; ++k) {
        rows.row[k] = _mm256_broadcastsi128_si256(load_m128(bytes + 16 * k));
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
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(load_m128(p), selector(kGather[0])),
                                     _mm_shuffle_epi8(load_m128(p + 16), selector(kGather[1]))),
                        _mm_shuffle_epi8(load_m128(p + 32), selector(kGather[2])));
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

// Colour runs. A table of red plus green over the image's red and green values (the first
// addition of each pixel, exact for every pair) leaves two lookups and one addition per
// pixel; scaling and rounding run eight pixels at a time. The table has a row of 256 for
// each green value held, filled only where red values are held.
class PairTable {
public:
    // Builds the table over `span`; false, and no table, when there is no memory for it.
    VARNELLE_AVX2 bool fill(const RemapTables& t, const RedGreenSpan& span) noexcept {
        const std::size_t rows = std::size_t{span.green_high} - span.green_low + 1;
        rows_.reset(new (std::nothrow) float[rows * 256]);
        if (rows_ == nullptr) {
            return false;
        }
        offset_ = std::size_t{span.green_low} * 256;
        for (std::size_t g = span.green_low; g <= span.green_high; ++g) {
            float* row = rows_.get() + (g - span.green_low) * 256;
            for (std::size_t r = span.red_low; r <= span.red_high; ++r) {
                row[r] = t.weighted[0][r] + t.weighted[1][g];
            }
        }
        return true;
    }

    explicit operator bool() const noexcept { return rows_ != nullptr; }

    // Red plus green for the pair green * 256 + red, both within the span.
    float operator[](std::size_t red_green) const noexcept { return rows_[red_green - offset_]; }

private:
    std::unique_ptr<float[]> rows_;
    std::size_t offset_ = 0;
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
        y[k] = pairs[rg] + t.weighted[2][p[3 * k + 2]];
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

// The pair table costs one addition per pair of values held, and saves a lookup and an
// addition per pixel that is not grey: worth it once the pixels outnumber the pairs.
// Without the span it is the whole 64 Ki pairs, from a megapixel on.
constexpr std::size_t kRemapPairTableFrom = std::size_t{1} << 20;

bool pair_table_pays(std::size_t pixels, const RedGreenSpan& span) noexcept {
    const std::size_t pairs =
        (std::size_t{span.red_high} - span.red_low + 1) * (std::size_t{span.green_high} - span.green_low + 1);
    return pairs <= pixels;
}

constexpr RedGreenSpan kWholeSpan{0, 255, 0, 255};

}  // namespace

// Everything the kernel looks up, for the whole image.
struct Avx2Remap {
    RemapTables t{RemapTables::Unfilled{}};
    GreyRows rows;
    // A scratch table: without the memory for it, the channel tables do the same job.
    PairTable pairs;
};

namespace {

VARNELLE_AVX2 void fill_avx2_remap(Avx2Remap& r, const ChannelPoints& black, const ChannelPoints& white,
                                   std::size_t pixels, const RedGreenSpan* span) noexcept {
    fill_remap_tables(r.t, black, white);
    fill_grey_rows(r.t, r.rows);
    if (span != nullptr ? pair_table_pays(pixels, *span) : pixels >= kRemapPairTableFrom) {
        r.pairs.fill(r.t, span != nullptr ? *span : kWholeSpan);
    }
}

}  // namespace

Avx2Remap* new_avx2_remap(const ChannelPoints& black, const ChannelPoints& white, std::size_t pixels) noexcept {
    auto* r = new (std::nothrow) Avx2Remap;
    if (r != nullptr) {
        fill_avx2_remap(*r, black, white, pixels, nullptr);
    }
    return r;
}

void delete_avx2_remap(Avx2Remap* r) noexcept { delete r; }

VARNELLE_AVX2 void remap_avx2(const Avx2Remap& r, std::uint8_t* data, std::size_t size) noexcept {
    const RemapTables& t = r.t;
    const std::size_t pixels = size / 3;
    const std::size_t runs = size > 0 ? (size - 1) / kRunBytes : 0;
    std::uint8_t* p = data;
    GreyRunFilter filter;
    for (std::size_t k = 0; k < runs; ++k, p += kRunBytes) {
        if (filter.grey(p)) {
            grey_run(r.rows, p);
        } else if (r.pairs) {
            for (std::size_t i = 0; i < kRunBytes; i += 24) {
                colour_eight_pairs(r.pairs, t, p + i);
            }
        } else {
            for (std::size_t i = 0; i < kRunBytes; i += 24) {
                colour_eight(t, p + i);
            }
        }
    }
    remap_pixels(t, p, pixels - runs * kRunPixels);
}

void remap_avx2(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white,
                const RedGreenSpan* span) {
    Avx2Remap r;
    fill_avx2_remap(r, black, white, size / 3, span);
    remap_avx2(r, data, size);
}

}  // namespace varnelle::detail

#endif  // VARNELLE_HAVE_AVX2_KERNEL
