// In-place grey remap of packed 16-bit RGB samples, with per-channel 8-bit black and white points.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/types.hpp"

namespace varnelle {

// The 8-bit grey remap's steps on v / 65535 per channel, the grey written to all three samples
// of each of the `samples / 3` whole pixels at `data` as y * 65535 rounded half away from zero.
void remap16_to_grey(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                     const ChannelPoints& white);

// Kernels that can be asked for by name, so that the fast one can be checked against the oracle.
enum class Remap16Kernel {
    reference,  // every step per pixel and channel, divisions included: the oracle
    tables,     // per-channel tables of the weighted stretch, grey pixels from a table of results
    avx2,       // every step in vector lanes, sixteen pixels at a time, grey pixels partly from a
                // table of results (x86-64 with AVX2 only)
};

// False when `kernel` cannot run on this processor or build; the samples are then untouched.
bool remap16_to_grey_with(Remap16Kernel kernel, std::uint16_t* data, std::size_t samples,
                          const ChannelPoints& black, const ChannelPoints& white);

namespace detail {

// Constants by bit pattern, so that no decimal literal can round differently.
inline constexpr float kScale16 = std::bit_cast<float>(0x477FFF00u);   // 65535
inline constexpr float kInv65536 = std::bit_cast<float>(0x37800000u);  // 2^-16
inline constexpr float kTail16 = std::bit_cast<float>(0x2F800080u);    // nearest to 1 / (65536 * 65535)
inline constexpr float kJustBelowHalf = std::bit_cast<float>(0x3EFFFFFFu);  // 0.5 - 2^-25

// v / 65535 without a division: v / 65535 = v 2^-16 + v / (65536 * 65535), the first term
// exact, the second rounded, and the rounded sum of the two is the correctly rounded quotient
// for every 16-bit v (the tests try all 65536).
inline float scaled16(std::uint16_t v) noexcept {
    const float x = static_cast<float>(v);
    const float high = x * kInv65536;
    const float low = x * kTail16;
    return high + low;
}

// z rounded half away from zero, for 0 <= z <= 65536, in one addition and a truncation. With
// the float just below one half added, a fraction below one half leaves the rounded sum short
// of the next integer, and a fraction of one half or more reaches it (at z = 0.5 the sum
// 1 - 2^-25 is a tie, which goes to the even 1). The tests try every float in the range.
inline std::int32_t round_half_away16(float z) noexcept {
    return static_cast<std::int32_t>(z + kJustBelowHalf);
}

// The AVX2 kernel (remap16_avx2.cpp); call only where cpu_has_avx2() holds.
void remap16_avx2(std::uint16_t* data, std::size_t samples, const ChannelPoints& black, const ChannelPoints& white);
}  // namespace detail

}  // namespace varnelle
