// The colour guard's measure: how far apart the three channels of each block of pixels are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"

namespace varnelle {

// The largest block: its sums of 255s stay below 2^32.
inline constexpr std::size_t kMaxSpreadBlock = 4096;

// For each `block` x `block` square of the packed RGB8 image (`height` x `width` pixels,
// whole blocks only, in row-major block order), writes to `out` the spread 255 * (max - min)
// over the three channels of the block's mean, each channel stretched from its black to its
// white point and clipped to 0..1. Single precision, one rounding per step:
// s = (float(sum) / float(block * block) - black) / max(white - black, 1), clipped; then
// (max(s) - min(s)) * 255. `out` holds (height / block) * (width / block) floats. Writes
// nothing when `block` is 0 or above kMaxSpreadBlock.
void block_spreads(const std::uint8_t* data, std::size_t height, std::size_t width, std::size_t block,
                   const ChannelPoints& black, const ChannelPoints& white, float* out);

}  // namespace varnelle
