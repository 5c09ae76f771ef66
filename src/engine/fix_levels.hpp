// The level-fix engine's single entry point.
#pragma once

#include "base/packed_image.hpp"
#include "base/types.hpp"

namespace varnelle {

// Leaves `image` unchanged or rewrites every whole pixel in grey; never changes its length.
void fix_levels(PackedImage& image, LevelFixParams params);

}  // namespace varnelle
