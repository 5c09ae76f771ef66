// Peak detection on a smoothed channel histogram, and the histogram mass under each peak.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "levels/types.hpp"

namespace varnelle {

namespace peaks {

// Ascending positions of windowed plateau maxima with prominence >= threshold, spaced greedily.
std::vector<std::uint8_t> detect(const ChannelHistogram& hist, std::uint64_t window_radius,
                                 std::uint64_t threshold, std::uint64_t min_distance);

}  // namespace peaks

// One accepted peak of a channel and the histogram mass of its segment.
struct PeakSegment {
    std::uint64_t mass;
    std::uint8_t position;
};

// Mass between the midpoints around each ascending position; InternalFault if out of order.
std::vector<PeakSegment> peak_segments(std::span<const std::uint8_t> positions,
                                       const ChannelHistogram& hist);

}  // namespace varnelle
