#include "levels/fix_levels.hpp"

namespace varnelle {

void fix_levels(PackedImage& image, LevelFixParams params) {
    (void)image;
    (void)params;
}

}  // namespace varnelle
