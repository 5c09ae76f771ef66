// Peak detection on a smoothed channel histogram, and the histogram mass under each peak.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "levels/types.hpp"

namespace varnelle {

namespace peaks {

// Ascending positions of the plateau peaks that no bin within `window_radius` exceeds, whose
// prominence is at least `threshold`, greedily spaced `min_distance` apart by falling prominence.
std::vector<std::uint8_t> detect(const ChannelHistogram& hist, std::uint64_t window_radius,
                                 std::uint64_t threshold, std::uint64_t min_distance);

}  // namespace peaks

// One accepted peak of a channel and the histogram mass of its segment.
struct PeakSegment {
    std::uint64_t mass;
    std::uint8_t position;
};

// One segment per ascending position, bounded by the midpoints to its neighbours (a midpoint bin
// counts in both); throws InternalFault when a segment would not hold its own peak.
std::vector<PeakSegment> peak_segments(std::span<const std::uint8_t> positions,
                                       const ChannelHistogram& hist);

}  // namespace varnelle
