// In-place grey remap of a packed RGB8 buffer with per-channel black and white points.
#pragma once

#include <array>
#include <cstdint>

#include "levels/packed_image.hpp"

namespace varnelle {

// One bin position per channel: red, green, blue.
using ChannelPoints = std::array<std::uint8_t, 3>;

// Writes the Rec. 601 grey of the per-channel stretched values to all three bytes of each pixel.
void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white);

}  // namespace varnelle
