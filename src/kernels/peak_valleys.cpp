#include "kernels/peak_valleys.hpp"

#include <algorithm>

#include "kernels/cpu_features.hpp"
#include "kernels/ordered_bins_avx2.hpp"

namespace varnelle {

namespace {

constexpr std::size_t kLast = 255;
// Bins looked at per step: a step leaves by one branch instead of one per bin (a branch per
// bin mispredicts on noisy histograms, where about every other comparison goes either way).
constexpr std::size_t kBlock = 8;

// Bin by bin below bin i, down to the first bin above v or bin 0: the end of a kernel's scan.
std::uint64_t finish_left(const ChannelHistogram& hist, std::size_t i, std::uint64_t v, std::uint64_t lowest) noexcept {
    while (i-- > 0) {
        lowest = std::min(lowest, hist[i]);
        if (hist[i] > v) {
            break;
        }
    }
    return lowest;
}

// The same from bin j up, to the first bin above v or bin 255.
std::uint64_t finish_right(const ChannelHistogram& hist, std::size_t j, std::uint64_t v, std::uint64_t lowest) noexcept {
    for (; j <= kLast; ++j) {
        lowest = std::min(lowest, hist[j]);
        if (hist[j] > v) {
            break;
        }
    }
    return lowest;
}

struct Extremes {
    std::uint64_t min;
    std::uint64_t max;
};

// Lowest and highest of the kBlock bins from `from` on.
Extremes block_extremes(const ChannelHistogram& hist, std::size_t from) noexcept {
    Extremes x{hist[from], hist[from]};
    for (std::size_t j = 1; j < kBlock; ++j) {
        x.min = std::min(x.min, hist[from + j]);
        x.max = std::max(x.max, hist[from + j]);
    }
    return x;
}

Valleys valleys_portable(const ChannelHistogram& hist, std::size_t p) noexcept {
    const std::uint64_t v = hist[p];
    std::uint64_t left = v;
    std::size_t i = p;  // bins [0, i) are still to scan
    for (; i >= kBlock; i -= kBlock) {
        const Extremes x = block_extremes(hist, i - kBlock);
        if (x.max > v) {
            break;
        }
        left = std::min(left, x.min);
    }
    std::uint64_t right = v;
    std::size_t j = p + 1;  // bins [j, 256) are still to scan
    for (; j + kBlock <= kLast + 1; j += kBlock) {
        const Extremes x = block_extremes(hist, j);
        if (x.max > v) {
            break;
        }
        right = std::min(right, x.min);
    }
    return {finish_left(hist, i, v, left), finish_right(hist, j, v, right)};
}

#if defined(VARNELLE_AVX2_BUILD)

using detail::flip_top;
using detail::load_ordered;

VARNELLE_AVX2 inline __m256i lane_min(__m256i a, __m256i b) noexcept {
    return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
}

// The lowest lane, its top bit flipped back.
VARNELLE_AVX2 inline std::uint64_t lowest_lane(__m256i x) noexcept {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), flip_top(x));
    return std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
}

// True when a lane of a or b is above `top`.
VARNELLE_AVX2 inline bool any_above(__m256i a, __m256i b, __m256i top) noexcept {
    return !_mm256_testz_si256(_mm256_or_si256(_mm256_cmpgt_epi64(a, top), _mm256_cmpgt_epi64(b, top)),
                               _mm256_set1_epi64x(-1));
}

VARNELLE_AVX2 Valleys valleys_avx2(const ChannelHistogram& hist, std::size_t p) noexcept {
    const std::uint64_t v = hist[p];
    const __m256i top = flip_top(_mm256_set1_epi64x(static_cast<long long>(v)));
    __m256i low = top;
    std::size_t i = p;  // bins [0, i) are still to scan
    for (; i >= kBlock; i -= kBlock) {
        const __m256i a = load_ordered(hist, i - kBlock);
        const __m256i b = load_ordered(hist, i - kBlock + 4);
        if (any_above(a, b, top)) {
            break;
        }
        low = lane_min(low, lane_min(a, b));
    }
    const std::uint64_t left = finish_left(hist, i, v, lowest_lane(low));
    low = top;
    std::size_t j = p + 1;  // bins [j, 256) are still to scan
    for (; j + kBlock <= kLast + 1; j += kBlock) {
        const __m256i a = load_ordered(hist, j);
        const __m256i b = load_ordered(hist, j + 4);
        if (any_above(a, b, top)) {
            break;
        }
        low = lane_min(low, lane_min(a, b));
    }
    return {left, finish_right(hist, j, v, lowest_lane(low))};
}

#endif

}  // namespace

Valleys peak_valleys(const ChannelHistogram& hist, std::size_t p) noexcept {
#if defined(VARNELLE_AVX2_BUILD)
    if (detail::cpu_has_avx2()) {
        return valleys_avx2(hist, p);
    }
#endif
    return valleys_portable(hist, p);
}

bool peak_valleys_with(ValleysKernel kernel, const ChannelHistogram& hist, std::size_t p, Valleys& out) noexcept {
    switch (kernel) {
    case ValleysKernel::portable:
        out = valleys_portable(hist, p);
        return true;
    case ValleysKernel::avx2:
#if defined(VARNELLE_AVX2_BUILD)
        if (detail::cpu_has_avx2()) {
            out = valleys_avx2(hist, p);
            return true;
        }
#endif
        return false;
    }
    return false;
}

}  // namespace varnelle
