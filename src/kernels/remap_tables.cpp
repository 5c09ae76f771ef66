#include "kernels/remap_tables.hpp"

namespace varnelle::detail {

Stretch make_stretch(std::uint8_t black_point, std::uint8_t white_point) noexcept {
    const float black = static_cast<float>(black_point) / kScale;
    const float diff = static_cast<float>(white_point) / kScale - black;
    return {black, diff > kMinRange ? diff : kMinRange};
}


namespace {

// v / 255 for every byte, computed by the compiler: a correctly rounded division, the same
// as at run time.
constexpr std::array<float, 256> kScaled = [] {
    std::array<float, 256> out{};
    for (std::size_t v = 0; v < 256; ++v) {
        out[v] = static_cast<float>(v) / kScale;
    }
    return out;
}();

}  // namespace

RemapTables::RemapTables(const ChannelPoints& black, const ChannelPoints& white) noexcept {
    constexpr std::array<float, 3> weights{kWeightRed, kWeightGreen, kWeightBlue};
    // The steps of stretch(), one channel at a time, so that the compiler can run the
    // divisions side by side. At and below the black point the difference is <= 0, so the
    // clamp gives 0; at and above the white point, when the range is the real difference,
    // the quotient is >= 1 and the clamp gives 1 (v / 255 and the subtraction are rounded
    // monotonically). Only the bins between the two need the division.
    for (std::size_t c = 0; c < 3; ++c) {
        const Stretch st = make_stretch(black[c], white[c]);
        // [first, end): the bins computed the long way; all of them when the range is clamped.
        std::size_t first = 0;
        std::size_t end = 256;
        if (kScaled[white[c]] - st.black > kMinRange) {
            first = std::size_t{black[c]} + 1;
            end = white[c];
        }
        for (std::size_t v = 0; v < first; ++v) {
            weighted[c][v] = 0.0f * weights[c];
        }
        for (std::size_t v = first; v < end; ++v) {
            float s = kScaled[v] - st.black;
            s = s / st.range;
            s = s < 0.0f ? 0.0f : (s > kOne ? kOne : s);
            weighted[c][v] = s * weights[c];
        }
        for (std::size_t v = end; v < 256; ++v) {
            weighted[c][v] = kOne * weights[c];
        }
    }
    for (std::size_t v = 0; v < 256; ++v) {
        grey[v] = pixel(v, v, v);
    }
}

}  // namespace varnelle::detail
