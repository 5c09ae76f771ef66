/*
 * Turns channel counts into a verdict: smooth each histogram, find its peaks, demand one or two
 * per channel, then compare the masses under the darkest and the lightest peaks across the
 * channels. analyse_counts does this and records the steps; analyse_levels feeds it from raw
 * bytes. decide_levels repeats the same tests in the same order without the record, so a change to
 * a rule must be made in both.
 */
#include "engine/analysis.hpp"

#include <utility>

#include "engine/peaks.hpp"

namespace varnelle {

namespace {

constexpr std::size_t kChannels = 3;

}  // namespace

LevelAnalysis analyse_levels(const std::uint8_t* data, std::size_t size, LevelFixParams params) {
    if (size < kChannels) {
        return LevelAnalysis{};  // no whole pixel
    }
    return analyse_counts(count_channels(data, size), params);
}

// Takes `counts` by value, so the smoothing here leaves the caller's tables as they were, unlike
// decide_levels.
LevelAnalysis analyse_counts(ChannelCounts counts, LevelFixParams params) {
    LevelAnalysis a;
    if (counts.pixels == 0) {
        return a;
    }
    for (ChannelHistogram& hist : counts.histograms) {
        smooth_histogram_passes(hist, params.blur_n, counts.pixels);
    }
    a.pixels = counts.pixels;
    a.histograms = counts.histograms;
    a.threshold = prominence_threshold(params.min_prominence, counts.pixels);

    // All three channels are analysed in full before anything is decided.
    for (std::size_t c = 0; c < kChannels; ++c) {
        const peaks::PeakList positions =
            peaks::detect_peaks(a.histograms[c], params.window_radius, a.threshold, params.min_distance);
        a.segments[c] = peak_segments(positions.view(), a.histograms[c]);
    }
    // A channel takes part in the fix only with one or two peaks: darkest and lightest.
    for (std::size_t c = 0; c < kChannels; ++c) {
        const std::size_t found = a.segments[c].size();
        // The first offending channel in red, green, blue order names the verdict: peak counts of
        // 2, 0 and 3 give no_peak with channel 1. The early return leaves has_points false, but
        // the segments of all three channels are already filled.
        if (found == 0 || found > 2) {
            a.verdict = found == 0 ? Verdict::no_peak : Verdict::too_many_peaks;
            a.channel = c;
            return a;
        }
    }

    for (std::size_t c = 0; c < kChannels; ++c) {
        a.dark[c] = a.segments[c].front().mass;
        a.light[c] = a.segments[c].back().mass;
        a.black[c] = a.segments[c].front().position;
        a.white[c] = a.segments[c].back().position;
    }
    a.has_points = true;
    a.dark_deviations = mass_deviations(a.dark[0], a.dark[1], a.dark[2]);
    a.light_deviations = mass_deviations(a.light[0], a.light[1], a.light[2]);
    // `percentage` is a fraction, compared strictly: masses 90, 100 and 110 have mean 100 and
    // deviations 0.1, 0 and 0.1, so 0.1 refuses them and 0.11 passes. The dark masses are tested
    // first and name the verdict when both sides fail.
    if (!is_neutral(a.dark[0], a.dark[1], a.dark[2], params.percentage)) {
        a.verdict = Verdict::dark_masses;
    } else if (!is_neutral(a.light[0], a.light[1], a.light[2], params.percentage)) {
        a.verdict = Verdict::light_masses;
    } else {
        a.verdict = Verdict::remap;
    }
    return a;
}

LevelDecision decide_levels(ChannelCounts& counts, LevelFixParams params) {
    LevelDecision d;
    if (counts.pixels == 0) {
        return d;
    }
    HistogramSet& hists = counts.histograms;
    for (ChannelHistogram& hist : hists) {
        smooth_histogram_passes(hist, params.blur_n, counts.pixels);
    }
    const std::uint64_t threshold = prominence_threshold(params.min_prominence, counts.pixels);
    std::array<peaks::PeakList, kChannels> found;
    for (std::size_t c = 0; c < kChannels; ++c) {
        found[c] = peaks::detect_peaks(hists[c], params.window_radius, threshold, params.min_distance);
    }
    // The tests of analyse_counts, in its order.
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (found[c].count == 0 || found[c].count > 2) {
            d.verdict = found[c].count == 0 ? Verdict::no_peak : Verdict::too_many_peaks;
            return d;
        }
    }
    std::array<std::uint64_t, kChannels> dark{};
    std::array<std::uint64_t, kChannels> light{};
    for (std::size_t c = 0; c < kChannels; ++c) {
        // The loop above returned unless the count is 1 or 2, so the subtraction cannot wrap and
        // `last` is 0 or 1.
        const std::size_t last = found[c].count - 1;
        dark[c] = segment_mass(found[c].view(), 0, hists[c]);
        // One peak: its segment is both the darkest and the lightest.
        light[c] = last == 0 ? dark[c] : segment_mass(found[c].view(), last, hists[c]);
        d.black[c] = found[c].positions[0];
        d.white[c] = found[c].positions[last];
    }
    if (!is_neutral(dark[0], dark[1], dark[2], params.percentage)) {
        d.verdict = Verdict::dark_masses;
    } else if (!is_neutral(light[0], light[1], light[2], params.percentage)) {
        d.verdict = Verdict::light_masses;
    } else {
        d.verdict = Verdict::remap;
    }
    return d;
}

}  // namespace varnelle
