// Per-channel remap tables shared by the portable and the AVX2 grey-remap kernels.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/types.hpp"
#include "kernels/cpu_features.hpp"
#include "kernels/remap.hpp"

namespace varnelle::detail {

// Constants by bit pattern, so that no decimal literal can round differently.
inline constexpr float kScale = std::bit_cast<float>(0x437F0000u);      // 255
inline constexpr float kMinRange = std::bit_cast<float>(0x34000000u);   // 2^-23
inline constexpr float kOne = std::bit_cast<float>(0x3F800000u);        // 1
inline constexpr float kWeightRed = std::bit_cast<float>(0x3E991687u);  // nearest to 0.299
// One ulp below the float nearest to 0.587, so that the weights sum to just below 1.
inline constexpr float kWeightGreen = std::bit_cast<float>(0x3F1645A1u);
inline constexpr float kWeightBlue = std::bit_cast<float>(0x3DE978D5u);  // nearest to 0.114

struct Stretch {
    float black;  // black point / 255
    float range;  // white point / 255 - black, at least kMinRange
};

// Per-channel constants: divisions done once per call, never a reciprocal.
Stretch make_stretch(std::uint8_t black_point, std::uint8_t white_point) noexcept;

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

    RemapTables(const ChannelPoints& black, const ChannelPoints& white) noexcept;
    // Tables left unfilled, for fill_remap_tables in a kernel compiled for wider vectors.
    struct Unfilled {};
    explicit RemapTables(Unfilled) noexcept {}

    std::int32_t pixel(std::size_t r, std::size_t g, std::size_t b) const noexcept {
        const float y = (weighted[0][r] + weighted[1][g]) + weighted[2][b];
        const int q = round_half_up(y * kScale);
        // y lies in [0, 0.99999994], so q is already a byte; the clamp guards the conversion.
        return q < 0 ? 0 : (q > 255 ? 255 : q);
    }
};

// v / 255 for every byte, computed by the compiler: a correctly rounded division, the same
// as at run time.
inline constexpr std::array<float, 256> kScaled = [] {
    std::array<float, 256> out{};
    for (std::size_t v = 0; v < 256; ++v) {
        out[v] = static_cast<float>(v) / kScale;
    }
    return out;
}();

#if defined(__GNUC__)
using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// Fills `t` eight bins at a time, with the steps of stretch() and RemapTables::pixel lane by
// lane (IEEE single operations, each rounded on its own, so every lane is what the scalar
// steps give). Every bin goes the long way: at and below the black point the difference is
// <= 0 and clamps to 0; at and above the white point, when the range is the real
// difference, the quotient is >= 1 and clamps to 1 (v / 255 and the subtraction round
// monotonically), so the shortcuts of a scalar loop would give the same values. Always
// inlined, so that a kernel built for AVX2 runs it with 256-bit vectors.
[[gnu::always_inline]] inline void fill_remap_tables(RemapTables& t, const ChannelPoints& black,
                                                     const ChannelPoints& white) noexcept {
    constexpr std::array<float, 3> weights{kWeightRed, kWeightGreen, kWeightBlue};
    const Floats8 zero = {};
    const Floats8 one = zero + kOne;
    for (std::size_t c = 0; c < 3; ++c) {
        const Stretch st = make_stretch(black[c], white[c]);
        const Floats8 b = zero + st.black;
        const Floats8 range = zero + st.range;
        const Floats8 w = zero + weights[c];
        for (std::size_t v = 0; v < 256; v += 8) {
            Floats8 x;
            std::memcpy(&x, kScaled.data() + v, sizeof x);
            Floats8 s = (x - b) / range;
            s = s < zero ? zero : s;
            s = s > one ? one : s;
            const Floats8 out = s * w;
            std::memcpy(t.weighted[c].data() + v, &out, sizeof out);
        }
    }
    const Floats8 scale = zero + kScale;
    const Floats8 half = zero + 0.5f;
    const Ints8 none = {};
    for (std::size_t v = 0; v < 256; v += 8) {
        Floats8 r;
        Floats8 g;
        Floats8 bl;
        std::memcpy(&r, t.weighted[0].data() + v, sizeof r);
        std::memcpy(&g, t.weighted[1].data() + v, sizeof g);
        std::memcpy(&bl, t.weighted[2].data() + v, sizeof bl);
        const Floats8 z = ((r + g) + bl) * scale;
        const Ints8 whole = __builtin_convertvector(z, Ints8);  // truncation, as static_cast<int>
        const Floats8 frac = z - __builtin_convertvector(whole, Floats8);
        Ints8 q = frac >= half ? whole + 1 : whole;
        q = q < none ? none : q;
        q = q > 255 ? none + 255 : q;
        std::memcpy(t.grey.data() + v, &q, sizeof q);
    }
}
#endif

inline void put_grey(std::uint8_t* p, std::int32_t q) noexcept {
    const auto byte = static_cast<std::uint8_t>(q);
    p[0] = byte;
    p[1] = byte;
    p[2] = byte;
}

// `count` pixels one at a time from the tables.
inline void remap_pixels(const RemapTables& t, std::uint8_t* p, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        put_grey(p, t.pixel(p[0], p[1], p[2]));
    }
}

#if defined(VARNELLE_AVX2_BUILD)
#define VARNELLE_HAVE_AVX2_KERNEL 1

// The grey remap eight pixels at a time; call only when cpu_has_avx2(). `span`, when given,
// holds every red and green value of the pixels.
void remap_avx2(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white,
                const RedGreenSpan* span = nullptr);

// The same kernel's tables, built once for an image of `pixels` pixels and then shared,
// read-only, by the pieces of a parallel remap. Null when there is no memory for them.
struct Avx2Remap;
Avx2Remap* new_avx2_remap(const ChannelPoints& black, const ChannelPoints& white, std::size_t pixels) noexcept;
void delete_avx2_remap(Avx2Remap* tables) noexcept;
void remap_avx2(const Avx2Remap& tables, std::uint8_t* data, std::size_t size) noexcept;
#endif

}  // namespace varnelle::detail
