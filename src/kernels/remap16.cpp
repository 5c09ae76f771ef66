// The 16-bit grey remap: the plain per-pixel kernel and the table kernel used for real images.
#include "kernels/remap16.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/remap_tables.hpp"

namespace varnelle {

namespace {

using detail::kOne;
using detail::kWeightBlue;
using detail::kWeightGreen;
using detail::kWeightRed;
using detail::make_stretch;
using detail::Stretch;

using detail::kScale16;
constexpr std::size_t kValues = 65536;

// Below this many pixels, building the tables costs more than it saves.
constexpr std::size_t kTablePixels = 1u << 16;

float stretch16(std::uint16_t value, const Stretch& c) noexcept {
    float s = static_cast<float>(value) / kScale16;
    s = s - c.black;
    s = s / c.range;
    if (s < 0.0f) {
        return 0.0f;
    }
    return s > kOne ? kOne : s;
}

// z rounded half away from zero, for 0 <= z < 2^23: the fraction z - trunc(z) is exact there
// (trunc(z) is 0, or z and trunc(z) lie within a factor of two), so the comparison with one
// half rounds exactly as std::round does.
inline std::uint16_t round_to_sample(float z) noexcept {
    const auto t = static_cast<std::int32_t>(z);
    const float frac = z - static_cast<float>(t);
    const std::int32_t q = frac >= 0.5f ? t + 1 : t;
    // y lies in [0, 0.99999994], so q lies in 0..65535; the clamp guards the conversion.
    return static_cast<std::uint16_t>(q < 0 ? 0 : (q > 65535 ? 65535 : q));
}

void remap16_reference(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                       const ChannelPoints& white) noexcept {
    const Stretch r = make_stretch(black[0], white[0]);
    const Stretch g = make_stretch(black[1], white[1]);
    const Stretch b = make_stretch(black[2], white[2]);
    std::uint16_t* p = data;
    for (std::size_t i = 0; i < samples / 3; ++i, p += 3) {
        const float pr = stretch16(p[0], r) * kWeightRed;
        const float pg = stretch16(p[1], g) * kWeightGreen;
        const float pb = stretch16(p[2], b) * kWeightBlue;
        const float y = (pr + pg) + pb;
        float q = std::round(y * kScale16);  // halfway cases away from zero
        q = q < 0.0f ? 0.0f : (q > kScale16 ? kScale16 : q);
        const auto grey = static_cast<std::uint16_t>(q);
        p[0] = grey;
        p[1] = grey;
        p[2] = grey;
    }
}

// Each product t_c * w_c depends on one sample of one channel, so a table per channel holds
// exactly what the per-pixel steps compute; the sum, scaling and rounding stay per pixel, in
// the same order. Grey pixels (r = g = b, every pixel of a grey master) take their whole result
// from a table of the same computation.
struct Remap16Tables {
    std::vector<float> weighted;       // 3 x 65536: red, green, blue
    std::vector<std::uint16_t> grey;   // result of (v, v, v)

    Remap16Tables(const ChannelPoints& black, const ChannelPoints& white)
        : weighted(3 * kValues), grey(kValues) {
        constexpr std::array<float, 3> weights{kWeightRed, kWeightGreen, kWeightBlue};
        for (std::size_t c = 0; c < 3; ++c) {
            const Stretch st = make_stretch(black[c], white[c]);
            float* row = weighted.data() + c * kValues;
            for (std::size_t v = 0; v < kValues; ++v) {
                row[v] = stretch16(static_cast<std::uint16_t>(v), st) * weights[c];
            }
        }
        for (std::size_t v = 0; v < kValues; ++v) {
            grey[v] = pixel(v, v, v);
        }
    }

    std::uint16_t pixel(std::size_t r, std::size_t g, std::size_t b) const noexcept {
        const float* w = weighted.data();
        const float y = (w[r] + w[kValues + g]) + w[2 * kValues + b];
        return round_to_sample(y * kScale16);
    }
};

void remap16_tables(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                    const ChannelPoints& white) {
    const Remap16Tables t(black, white);
    std::uint16_t* p = data;
    for (std::size_t i = 0; i < samples / 3; ++i, p += 3) {
        const std::uint16_t r = p[0];
        const std::uint16_t g = p[1];
        const std::uint16_t b = p[2];
        const std::uint16_t q = (r == g && g == b) ? t.grey[r] : t.pixel(r, g, b);
        p[0] = q;
        p[1] = q;
        p[2] = q;
    }
}

}  // namespace

bool remap16_to_grey_with(Remap16Kernel kernel, std::uint16_t* data, std::size_t samples,
                          const ChannelPoints& black, const ChannelPoints& white) {
    switch (kernel) {
        case Remap16Kernel::reference:
            remap16_reference(data, samples, black, white);
            return true;
        case Remap16Kernel::tables:
            remap16_tables(data, samples, black, white);
            return true;
        case Remap16Kernel::avx2:
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
            if (detail::cpu_has_avx2()) {
                detail::remap16_avx2(data, samples, black, white);
                return true;
            }
#endif
            return false;
    }
    throw InternalFault("unknown 16-bit remap kernel");
}

void remap16_to_grey(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                     const ChannelPoints& white) {
    if (remap16_to_grey_with(Remap16Kernel::avx2, data, samples, black, white)) {
        return;
    }
    const bool large = samples / 3 >= kTablePixels;
    remap16_to_grey_with(large ? Remap16Kernel::tables : Remap16Kernel::reference, data, samples, black, white);
}

}  // namespace varnelle
