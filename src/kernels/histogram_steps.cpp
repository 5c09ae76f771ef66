#include "kernels/histogram_steps.hpp"

#include <cstddef>

#include "kernels/cpu_features.hpp"
#include "kernels/ordered_bins_avx2.hpp"

namespace varnelle {

namespace {

constexpr std::size_t kLast = 255;

// Bins are compared in pairs (k, k + 1): `above` gets bit k where bin k is the higher,
// `below` where bin k + 1 is. The rest follows from those two masks.
HistogramSteps from_pairs(const BinMask& above, const BinMask& below) noexcept {
    HistogramSteps s{};
    std::uint64_t carry = 1;  // bin 0 always rises
    for (std::size_t w = 0; w < 4; ++w) {
        // Pair k rising is bin k + 1 rising: one place up, across words.
        s.rises[w] = (below[w] << 1) | carry;
        carry = below[w] >> 63;
        s.falls[w] = above[w];
        s.level[w] = ~(above[w] | below[w]);
    }
    s.falls[3] |= std::uint64_t{1} << 63;  // bin 255 always falls, and has no pair
    s.level[3] &= ~(std::uint64_t{1} << 63);
    return s;
}

// Pairs (k, k + 1) for k in [first, kLast), one at a time.
void compare_pairs(const ChannelHistogram& hist, std::size_t first, BinMask& above, BinMask& below) noexcept {
    for (std::size_t k = first; k < kLast; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        above[k / 64] |= hist[k] > hist[k + 1] ? bit : 0;
        below[k / 64] |= hist[k] < hist[k + 1] ? bit : 0;
    }
}

HistogramSteps steps_portable(const ChannelHistogram& hist) noexcept {
    BinMask above{};
    BinMask below{};
    compare_pairs(hist, 0, above, below);
    return from_pairs(above, below);
}

#if defined(VARNELLE_AVX2_BUILD)

using detail::load_ordered;

// Bit i for lane i that is all ones.
VARNELLE_AVX2 inline std::uint64_t lane_bits(__m256i m) noexcept {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m))));
}

VARNELLE_AVX2 HistogramSteps steps_avx2(const ChannelHistogram& hist) noexcept {
    BinMask above{};
    BinMask below{};
    // Four pairs at a time while a block's five bins k..k+4 lie in the histogram (k <= 248),
    // each word's bits gathered in registers; then the last three pairs one by one.
    for (std::size_t w = 0; w < 4; ++w) {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        const std::size_t blocks = w < 3 ? 16 : 15;
        for (std::size_t j = 0; j < blocks; ++j) {
            const std::size_t k = 64 * w + 4 * j;
            const __m256i a = load_ordered(hist, k);
            const __m256i b = load_ordered(hist, k + 1);
            down |= lane_bits(_mm256_cmpgt_epi64(a, b)) << (4 * j);
            up |= lane_bits(_mm256_cmpgt_epi64(b, a)) << (4 * j);
        }
        above[w] = down;
        below[w] = up;
    }
    compare_pairs(hist, 252, above, below);
    return from_pairs(above, below);
}

#endif

}  // namespace

HistogramSteps histogram_steps(const ChannelHistogram& hist) noexcept {
#if defined(VARNELLE_AVX2_BUILD)
    if (detail::cpu_has_avx2()) {
        return steps_avx2(hist);
    }
#endif
    return steps_portable(hist);
}

bool histogram_steps_with(StepsKernel kernel, const ChannelHistogram& hist, HistogramSteps& out) noexcept {
    switch (kernel) {
    case StepsKernel::portable:
        out = steps_portable(hist);
        return true;
    case StepsKernel::avx2:
#if defined(VARNELLE_AVX2_BUILD)
        if (detail::cpu_has_avx2()) {
            out = steps_avx2(hist);
            return true;
        }
#endif
        return false;
    }
    return false;
}

}  // namespace varnelle
