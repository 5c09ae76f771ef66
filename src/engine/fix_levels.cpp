#include "engine/fix_levels.hpp"

#include "engine/analysis.hpp"
#include "kernels/remap.hpp"

namespace varnelle {

void fix_levels(PackedImage& image, LevelFixParams params) {
    const LevelAnalysis analysis = analyse_levels(image.data(), image.size(), params);
    if (analysis.verdict == Verdict::remap) {
        remap_to_grey(image, analysis.black, analysis.white);
    }
}

}  // namespace varnelle
