/*
 * Counts the image's channels, decides from the counts, and rewrites the pixels only on a remap
 * verdict. The red-green span comes first because decide_levels smooths the same tables in place.
 */
#include "engine/fix_levels.hpp"

#include "engine/analysis.hpp"
#include "kernels/histogram.hpp"
#include "kernels/remap.hpp"

namespace varnelle {

void fix_levels(PackedImage& image, LevelFixParams params) {
    if (image.size() < 3) {
        return;  // no whole pixel
    }
    ChannelCounts counts = count_channels(image.data(), image.size());
    const RedGreenSpan span = red_green_span(counts.histograms);  // before the smoothing
    const LevelDecision decision = decide_levels(counts, params);
    if (decision.verdict == Verdict::remap) {
        remap_to_grey(image, decision.black, decision.white, span);
    }
}

}  // namespace varnelle
