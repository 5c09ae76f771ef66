// Peak detection on a smoothed channel histogram.
#pragma once

#include <cstdint>
#include <vector>

#include "base/types.hpp"

namespace varnelle::peaks {

// Ascending positions of windowed plateau maxima with prominence >= threshold, spaced greedily.
std::vector<std::uint8_t> detect(const ChannelHistogram& hist, std::uint64_t window_radius,
                                 std::uint64_t threshold, std::uint64_t min_distance);

}  // namespace varnelle::peaks
