/*
 * Stretches an image to grey between its darkest and lightest histogram peaks, if all three
 * channels agree. Counts are smoothed, peaks found and their masses compared across channels; the
 * pixels are written only by the final remap, so every early return leaves the image as it was.
 */
#include "levels/fix_levels.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "levels/histogram.hpp"
#include "levels/neutrality.hpp"
#include "levels/remap.hpp"
#include "peaks/peaks.hpp"

namespace varnelle {

namespace {

constexpr std::size_t kChannels = 3;

// A channel takes part in the fix only with one or two peaks: darkest and lightest.
bool has_one_or_two(const std::vector<PeakSegment>& segments) {
    return segments.size() == 1 || segments.size() == 2;
}

}  // namespace

void fix_levels(PackedImage& image, LevelFixParams params) {
    if (image.size() < kChannels) {
        return;  // no whole pixel
    }
    ChannelCounts counts = count_channels(image);
    for (ChannelHistogram& hist : counts.histograms) {
        for (std::uint64_t pass = 0; pass < params.blur_n; ++pass) {
            smooth_histogram(hist);
        }
    }
    // Taken from the pixel count, not the bins, whose sum can shrink as smoothing truncates.
    const std::uint64_t threshold = prominence_threshold(params.min_prominence, counts.pixels);

    // All three channels are analysed in full before anything is decided.
    std::array<std::vector<PeakSegment>, kChannels> segments;
    for (std::size_t c = 0; c < kChannels; ++c) {
        const std::vector<std::uint8_t> positions =
            peaks::detect(counts.histograms[c], params.window_radius, threshold, params.min_distance);
        segments[c] = peak_segments(positions, counts.histograms[c]);
    }
    // Also rules out an empty list, on which front() and back() below would be undefined.
    for (const auto& channel : segments) {
        if (!has_one_or_two(channel)) {
            return;
        }
    }

    std::array<std::uint64_t, kChannels> dark{};
    std::array<std::uint64_t, kChannels> light{};
    ChannelPoints black{};
    ChannelPoints white{};
    for (std::size_t c = 0; c < kChannels; ++c) {
        // With a single peak, front and back are the same segment, so black equals white and the
        // remap becomes a step just above that position.
        dark[c] = segments[c].front().mass;
        light[c] = segments[c].back().mass;
        black[c] = segments[c].front().position;
        white[c] = segments[c].back().position;
    }
    if (!is_neutral(dark[0], dark[1], dark[2], params.percentage)) {
        return;
    }
    if (!is_neutral(light[0], light[1], light[2], params.percentage)) {
        return;
    }
    remap_to_grey(image, black, white);
}

}  // namespace varnelle
