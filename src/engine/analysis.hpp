// Everything the level-fix decision looks at for one image, and what it decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/types.hpp"
#include "engine/neutrality.hpp"
#include "kernels/histogram.hpp"
#include "engine/segments.hpp"

namespace varnelle {

// The decision, or the first test that refused the remap, in the order they are made.
enum class Verdict {
    remap,           // every test passed: the image is rewritten in grey
    empty,           // no whole pixel
    no_peak,         // `channel` has no accepted peak
    too_many_peaks,  // `channel` has three or more
    dark_masses,     // the masses under the darkest peaks deviate too much
    light_masses,    // the masses under the lightest peaks deviate too much
};

struct LevelAnalysis {
    std::uint64_t pixels = 0;
    std::uint64_t threshold = 0;
    HistogramSet histograms{};  // smoothed
    std::array<std::vector<PeakSegment>, 3> segments;
    Verdict verdict = Verdict::empty;
    std::size_t channel = 0;  // the channel a peak-count verdict names
    // Filled when every channel has one or two peaks (points, masses and their deviations).
    bool has_points = false;
    ChannelPoints black{};
    ChannelPoints white{};
    std::array<std::uint64_t, 3> dark{};
    std::array<std::uint64_t, 3> light{};
    MassDeviations dark_deviations{};
    MassDeviations light_deviations{};
};

// The decision alone, as fix_levels needs it: the verdict, and the points of a remap.
struct LevelDecision {
    Verdict verdict = Verdict::empty;
    ChannelPoints black{};
    ChannelPoints white{};
};

// The same decision as analyse_counts, from counts that it smooths in place; keeps no record
// of the steps and takes nothing from the heap.
LevelDecision decide_levels(ChannelCounts& counts, LevelFixParams params);

// The whole decision of fix_levels over `size` bytes at `data`, without touching them.
LevelAnalysis analyse_levels(const std::uint8_t* data, std::size_t size, LevelFixParams params);

// The same decision from the image's raw channel counts.
LevelAnalysis analyse_counts(ChannelCounts counts, LevelFixParams params);

}  // namespace varnelle
