#include "levels/remap.hpp"

#include <bit>
#include <cmath>
#include <cstddef>

namespace varnelle {

namespace {

// Constants by bit pattern, so that no decimal literal can round differently.
constexpr float kScale = std::bit_cast<float>(0x437F0000u);      // 255
constexpr float kMinRange = std::bit_cast<float>(0x34000000u);   // 2^-23
constexpr float kOne = std::bit_cast<float>(0x3F800000u);        // 1
constexpr float kWeightRed = std::bit_cast<float>(0x3E991687u);  // nearest to 0.299
// One ulp below the float nearest to 0.587, so that the weights sum to just below 1.
constexpr float kWeightGreen = std::bit_cast<float>(0x3F1645A1u);
constexpr float kWeightBlue = std::bit_cast<float>(0x3DE978D5u);  // nearest to 0.114

struct Stretch {
    float black;  // black point / 255
    float range;  // white point / 255 - black, at least kMinRange
};

// Per-channel constants: divisions done once per call, never a reciprocal.
Stretch make_stretch(std::uint8_t black_point, std::uint8_t white_point) {
    const float black = static_cast<float>(black_point) / kScale;
    const float diff = static_cast<float>(white_point) / kScale - black;
    return {black, diff > kMinRange ? diff : kMinRange};
}

// Channel value stretched and clamped to [0, 1]; value and black point are scaled separately.
float stretch(std::uint8_t value, const Stretch& c) {
    float s = static_cast<float>(value) / kScale;
    s = s - c.black;
    s = s / c.range;
    if (s < 0.0f) {
        return 0.0f;
    }
    return s > kOne ? kOne : s;
}

// Weighted grey byte of three stretched channels: (r + g) + b, then x255, rounded half up.
std::uint8_t grey_byte(float red, float green, float blue) {
    const float pr = red * kWeightRed;
    const float pg = green * kWeightGreen;
    const float pb = blue * kWeightBlue;
    const float y = (pr + pg) + pb;
    const float z = y * kScale;
    float q = std::round(z);  // halfway cases away from zero
    q = q < 0.0f ? 0.0f : (q > kScale ? kScale : q);
    return static_cast<std::uint8_t>(q);
}

}  // namespace

void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white) {
    const Stretch r = make_stretch(black[0], white[0]);
    const Stretch g = make_stretch(black[1], white[1]);
    const Stretch b = make_stretch(black[2], white[2]);
    std::uint8_t* p = image.data();
    const std::size_t pixels = image.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        const std::uint8_t grey = grey_byte(stretch(p[0], r), stretch(p[1], g), stretch(p[2], b));
        p[0] = grey;
        p[1] = grey;
        p[2] = grey;
    }
}

}  // namespace varnelle
