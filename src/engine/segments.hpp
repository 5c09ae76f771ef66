// The histogram mass under each accepted peak of a channel.
#pragma once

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

// Mass between the midpoints around each ascending position; InternalFault if out of order.
std::vector<PeakSegment> peak_segments(std::span<const std::uint8_t> positions,
                                       const ChannelHistogram& hist);

}  // namespace varnelle
