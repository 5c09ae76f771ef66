#include <cstddef>
#include <numeric>
#include <string>

#include "engine/segments.hpp"
#include "kernels/cpu_features.hpp"

namespace varnelle {

namespace {

// Midpoint bin of two positions, summed wide so that 254 + 255 does not wrap.
std::size_t midpoint(std::uint8_t a, std::uint8_t b) {
    return (std::size_t{a} + std::size_t{b}) / 2;
}

}  // namespace

#if defined(VARNELLE_AVX2_BUILD)
[[gnu::target_clones("avx2", "default")]]  // the sum runs four bins to a vector
#endif
std::uint64_t segment_mass(std::span<const std::uint8_t> positions, std::size_t i, const ChannelHistogram& hist) {
    const std::size_t k = positions.size();
    const std::size_t p = positions[i];
    const std::size_t start = i == 0 ? 0 : midpoint(positions[i - 1], positions[i]);
    const std::size_t end = i + 1 == k ? hist.size() : midpoint(positions[i], positions[i + 1]) + 1;
    // Out-of-order positions would sum a reversed or foreign range: refuse them.
    if (!(start <= p && p < end)) {
        throw InternalFault("peak_segments: positions not ascending at index " + std::to_string(i));
    }
    const std::span<const std::uint64_t> segment = std::span<const std::uint64_t>(hist).subspan(start, end - start);
    return std::accumulate(segment.begin(), segment.end(), std::uint64_t{0});
}

std::vector<PeakSegment> peak_segments(std::span<const std::uint8_t> positions,
                                       const ChannelHistogram& hist) {
    std::vector<PeakSegment> segments;
    const std::size_t k = positions.size();
    if (k == 0) {
        return segments;
    }
    segments.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        segments.push_back({segment_mass(positions, i, hist), positions[i]});
    }
    return segments;
}

}  // namespace varnelle
