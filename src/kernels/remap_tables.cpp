/*
 * Turns each channel's black and white points into an offset and a range, then fills the weighted
 * tables and, from those, the grey table.
 */
#include "kernels/remap_tables.hpp"

namespace varnelle::detail {

Stretch make_stretch(std::uint8_t black_point, std::uint8_t white_point) noexcept {
    const float black = static_cast<float>(black_point) / kScale;
    const float diff = static_cast<float>(white_point) / kScale - black;
    // The floor keeps the division defined when the points coincide: with both at 100, bin 100
    // maps to 0 and bin 101 clamps to 1.
    return {black, diff > kMinRange ? diff : kMinRange};
}


RemapTables::RemapTables(const ChannelPoints& black, const ChannelPoints& white) noexcept {
#if defined(__GNUC__)
    fill_remap_tables(*this, black, white);
#else
    constexpr std::array<float, 3> weights{kWeightRed, kWeightGreen, kWeightBlue};
    for (std::size_t c = 0; c < 3; ++c) {
        const Stretch st = make_stretch(black[c], white[c]);
        for (std::size_t v = 0; v < 256; ++v) {
            float s = kScaled[v] - st.black;
            s = s / st.range;
            s = s < 0.0f ? 0.0f : (s > kOne ? kOne : s);
            weighted[c][v] = s * weights[c];
        }
    }
    for (std::size_t v = 0; v < 256; ++v) {
        grey[v] = pixel(v, v, v);
    }
#endif
}

}  // namespace varnelle::detail
