// Peak detection on a smoothed channel histogram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/types.hpp"

namespace varnelle::peaks {

// Accepted positions, ascending, in a fixed buffer: the decision needs no heap. With a
// window, accepted peaks are at least two bins apart, so 128 would do; without one they may
// be neighbours, so every bin has a place.
struct PeakList {
    std::array<std::uint8_t, 256> positions;
    std::size_t count = 0;

    std::span<const std::uint8_t> view() const noexcept { return {positions.data(), count}; }
};

// Ascending positions of windowed plateau maxima with prominence >= threshold, spaced greedily.
PeakList detect_peaks(const ChannelHistogram& hist, std::uint64_t window_radius, std::uint64_t threshold,
                      std::uint64_t min_distance) noexcept;

// The same as a vector.
std::vector<std::uint8_t> detect(const ChannelHistogram& hist, std::uint64_t window_radius,
                                 std::uint64_t threshold, std::uint64_t min_distance);

}  // namespace varnelle::peaks
