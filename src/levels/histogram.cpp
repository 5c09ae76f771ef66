#include "levels/histogram.hpp"

#include <cstddef>

namespace varnelle {

ChannelCounts count_channels(const PackedImage& image) {
    ChannelCounts counts{};
    const std::uint8_t* p = image.data();
    const std::size_t pixels = image.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        ++counts.histograms[0][p[0]];
        ++counts.histograms[1][p[1]];
        ++counts.histograms[2][p[2]];
    }
    counts.pixels = pixels;
    return counts;
}

void smooth_histogram(ChannelHistogram& hist) {
    // Every new bin is computed from the previous pass only.
    const ChannelHistogram prev = hist;
    for (std::size_t k = 0; k < prev.size(); ++k) {
        const std::uint64_t left = prev[k == 0 ? 0 : k - 1];
        const std::uint64_t right = prev[k + 1 == prev.size() ? k : k + 1];
        // Three separately truncated terms: the sum can never exceed the largest input.
        hist[k] = (prev[k] >> 1) + (left >> 2) + (right >> 2);
    }
}

}  // namespace varnelle
