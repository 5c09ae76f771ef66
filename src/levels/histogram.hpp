// Channel histograms of a packed RGB8 buffer and their integer smoothing.
#pragma once

#include <cstdint>

#include "levels/packed_image.hpp"
#include "levels/types.hpp"

namespace varnelle {

// The three raw channel histograms of an image and its whole-pixel count.
struct ChannelCounts {
    HistogramSet histograms;
    std::uint64_t pixels;
};

// Counts bytes 0, 1, 2 of every whole pixel into red, green, blue; a trailing partial pixel is ignored.
ChannelCounts count_channels(const PackedImage& image);

// One in-place pass of floor(c/2) + floor(l/4) + floor(r/4); an edge bin is its own missing neighbour.
void smooth_histogram(ChannelHistogram& hist);

}  // namespace varnelle
