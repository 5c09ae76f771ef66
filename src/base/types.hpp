// Plain value types shared by the level-fix engine; no Python here.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

namespace varnelle {

// 256 unsigned 64-bit bins of one colour channel.
using ChannelHistogram = std::array<std::uint64_t, 256>;

// Red, green, blue histograms, in that order.
using HistogramSet = std::array<ChannelHistogram, 3>;

// One bin position per channel: red, green, blue (black or white points).
using ChannelPoints = std::array<std::uint8_t, 3>;

// The five validated numbers of one call.
struct LevelFixParams {
    std::uint64_t blur_n;         // 0..1024
    std::uint64_t window_radius;  // 1..255
    double min_prominence;        // finite, >= 0
    std::uint64_t min_distance;   // 1..255
    double percentage;            // finite, >= 0
};

// A broken engine invariant: never a silent wrong result.
struct InternalFault : std::logic_error {
    using std::logic_error::logic_error;
};

}  // namespace varnelle
