// The histogram mass under each accepted peak of a channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/types.hpp"

namespace varnelle {

// One accepted peak of a channel and the histogram mass of its segment.
struct PeakSegment {
    std::uint64_t mass;
    std::uint8_t position;
};

// Mass between the midpoints around positions[i] of ascending `positions`; InternalFault if
// they are out of order there.
std::uint64_t segment_mass(std::span<const std::uint8_t> positions, std::size_t i, const ChannelHistogram& hist);

// Mass between the midpoints around each ascending position; InternalFault if out of order.
std::vector<PeakSegment> peak_segments(std::span<const std::uint8_t> positions,
                                       const ChannelHistogram& hist);

}  // namespace varnelle
