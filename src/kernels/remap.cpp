// The grey remap: the plain per-pixel kernel, the portable table kernel and the choice
// between them and the AVX2 kernel (remap_avx2.cpp).
#include "kernels/remap.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernels/grey_runs.hpp"
#include "kernels/remap_tables.hpp"

namespace varnelle {

namespace {

using detail::kOne;
using detail::kScale;
using detail::kWeightBlue;
using detail::kWeightGreen;
using detail::kWeightRed;
using detail::make_stretch;
using detail::put_grey;
using detail::RemapTables;
using detail::remap_pixels;
using detail::Stretch;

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
    // Float addition is not associative: another grouping could change the last bit of y and,
    // close to a halfway case, the byte written.
    const float y = (pr + pg) + pb;
    const float z = y * kScale;
    float q = std::round(z);  // halfway cases away from zero
    // The clamp comes before the cast because converting a float that does not fit in a uint8_t is
    // undefined behaviour.
    q = q < 0.0f ? 0.0f : (q > kScale ? kScale : q);
    return static_cast<std::uint8_t>(q);
}

void remap_reference(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white) {
    const Stretch r = make_stretch(black[0], white[0]);
    const Stretch g = make_stretch(black[1], white[1]);
    const Stretch b = make_stretch(black[2], white[2]);
    std::uint8_t* p = data;
    // Whole pixels only: one or two trailing bytes stay as they are.
    const std::size_t pixels = size / 3;
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        // All three channels are read before the first store, since the grey overwrites its own
        // input.
        const std::uint8_t grey = grey_byte(stretch(p[0], r), stretch(p[1], g), stretch(p[2], b));
        p[0] = grey;
        p[1] = grey;
        p[2] = grey;
    }
}

void remap_portable(const RemapTables& t, std::uint8_t* data, std::size_t size) {
    const std::size_t pixels = size / 3;
    // Subtracting one leaves at least one byte after each run the loop handles: a size of exactly
    // kRunBytes gives 0 runs, kRunBytes + 1 gives 1. The test for zero keeps the unsigned
    // subtraction from wrapping.
    const std::size_t runs = size > 0 ? (size - 1) / detail::kRunBytes : 0;
    std::uint8_t* p = data;
    detail::GreyRunFilter filter;
    for (std::size_t r = 0; r < runs; ++r, p += detail::kRunBytes) {
        if (filter.grey(p)) {
            // One lookup by the first byte stands for the whole pixel, which holds only while the
            // filter accepts nothing but runs of equal channels.
            for (std::size_t i = 0; i < detail::kRunBytes; i += 3) {
                put_grey(p + i, t.grey[p[i]]);
            }
        } else {
            remap_pixels(t, p, detail::kRunPixels);
        }
    }
    // The rest can be a full run, because the loop leaves the last one here when the size is an
    // exact multiple of kRunBytes.
    remap_pixels(t, p, pixels - runs * detail::kRunPixels);
}

}  // namespace

bool remap_to_grey_with(RemapKernel kernel, std::uint8_t* data, std::size_t size, const ChannelPoints& black,
                        const ChannelPoints& white, const RedGreenSpan* span) {
    switch (kernel) {
        case RemapKernel::reference:
            remap_reference(data, size, black, white);
            return true;
        case RemapKernel::portable:
            // The tables are built anew on each call; GreyRemap keeps them for repeated use. The
            // span plays no part in this kernel or the reference one.
            remap_portable(RemapTables(black, white), data, size);
            return true;
        case RemapKernel::avx2:
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
            if (detail::cpu_has_avx2()) {
                detail::remap_avx2(data, size, black, white, span);
                return true;
            }
#endif
            return false;
    }
    // Reached only by a value that names no enumerator; the buffer is untouched here too.
    return false;
}

namespace {

void remap_with_span(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white,
                     const RedGreenSpan* span) {
    if (size / 3 < 64) {
        remap_reference(data, size, black, white);  // too few pixels to pay for the tables
        return;
    }
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
    if (detail::cpu_has_avx2()) {
        detail::remap_avx2(data, size, black, white, span);
        return;
    }
#else
    static_cast<void>(span);
#endif
    remap_portable(RemapTables(black, white), data, size);
}

// True when bins [from, from + 8) are all zero.
bool none_counted(const ChannelHistogram& hist, std::size_t from) noexcept {
    // OR-ing the bins gives zero only if each is zero, and unlike a sum it cannot wrap round to
    // zero.
    std::uint64_t any = 0;
    for (std::size_t k = from; k < from + 8; ++k) {
        any |= hist[k];
    }
    return any == 0;
}

// First and last counted bin, eight empty bins at a time; 0..255 when none is.
void counted_bins(const ChannelHistogram& hist, std::uint8_t& low, std::uint8_t& high) noexcept {
    std::size_t first = 0;
    // The bound is tested first, so no block past bin 255 is read.
    while (first < 256 && none_counted(hist, first)) {
        first += 8;
    }
    if (first == 256) {
        low = 0;
        high = 255;
        return;
    }
    // Needs no bound: the block that stopped the search holds a counted bin.
    while (hist[first] == 0) {
        ++first;
    }
    std::size_t end = 256;  // bins from here on are empty
    // Cannot run below zero, because a counted bin is known to exist. With only bins 10 and 200
    // counted, first goes to 8 and then 10, while end drops to 208 and then 201, giving 10..200.
    while (none_counted(hist, end - 8)) {
        end -= 8;
    }
    while (hist[end - 1] == 0) {
        --end;
    }
    low = static_cast<std::uint8_t>(first);
    high = static_cast<std::uint8_t>(end - 1);
}

}  // namespace

RedGreenSpan red_green_span(const HistogramSet& hists) noexcept {
    RedGreenSpan span{};
    counted_bins(hists[0], span.red_low, span.red_high);
    counted_bins(hists[1], span.green_low, span.green_high);
    return span;
}

void remap_to_grey(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white) {
    remap_with_span(data, size, black, white, nullptr);
}

// Defined here so that the header stays free of the table types and of the build switch.
struct GreyRemap::Tables {
    RemapTables portable;
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
    struct Release {
        void operator()(detail::Avx2Remap* tables) const noexcept { detail::delete_avx2_remap(tables); }
    };
    std::unique_ptr<detail::Avx2Remap, Release> avx2;  // null: the portable kernel
#endif
    Tables(const ChannelPoints& black, const ChannelPoints& white) noexcept : portable(black, white) {}
};

GreyRemap::GreyRemap(const ChannelPoints& black, const ChannelPoints& white, std::size_t pixels)
    : black_(black), white_(white), tables_(std::make_unique<Tables>(black, white)) {
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
    if (detail::cpu_has_avx2()) {
        // A null result leaves apply() on the portable tables, which are built in every case.
        tables_->avx2.reset(detail::new_avx2_remap(black, white, pixels));
    }
#else
    static_cast<void>(pixels);
#endif
}

// Defaulted here, where Tables is complete, as unique_ptr needs in order to delete it.
GreyRemap::~GreyRemap() = default;

void GreyRemap::apply(std::uint8_t* data, std::size_t size) const noexcept {
    // The test is on the piece, not the whole image, so a short last piece may take another kernel
    // than its neighbours; seamless output depends on the kernels agreeing byte for byte.
    if (size / 3 < 64) {
        remap_reference(data, size, black_, white_);
        return;
    }
#if defined(VARNELLE_HAVE_AVX2_KERNEL)
    if (tables_->avx2 != nullptr) {
        detail::remap_avx2(*tables_->avx2, data, size);
        return;
    }
#endif
    remap_portable(tables_->portable, data, size);
}

void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white) {
    remap_to_grey(image.data(), image.size(), black, white);
}

void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white,
                   const RedGreenSpan& span) {
    remap_with_span(image.data(), image.size(), black, white, &span);
}

}  // namespace varnelle
