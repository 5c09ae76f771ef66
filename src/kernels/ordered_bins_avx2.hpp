// 64-bit histogram bins in AVX2 lanes, their top bits flipped: signed 64-bit compares then
// order them as the unsigned bins they are.
#pragma once

#include "kernels/cpu_features.hpp"

#if defined(VARNELLE_AVX2_BUILD)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"

namespace varnelle::detail {

VARNELLE_AVX2 inline __m256i flip_top(__m256i x) noexcept {
    return _mm256_xor_si256(x, _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63)));
}

// Bins k..k+3.
VARNELLE_AVX2 inline __m256i load_ordered(const ChannelHistogram& hist, std::size_t k) noexcept {
    return flip_top(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hist.data() + k)));
}

}  // namespace varnelle::detail

#endif
