// Per-channel remap tables shared by the portable and the AVX2 grey-remap kernels.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/types.hpp"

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
inline void remap_pixels(const RemapTables& t, std::uint8_t* p, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        put_grey(p, t.pixel(p[0], p[1], p[2]));
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define VARNELLE_HAVE_AVX2_KERNEL 1

// True when this processor runs the AVX2 kernel.
bool cpu_has_avx2() noexcept;

// The grey remap eight pixels at a time; call only when cpu_has_avx2().
void remap_avx2(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white);
#endif

}  // namespace varnelle::detail
