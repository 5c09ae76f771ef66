// The smoothing passes on bins below 2^16, all 256 bins held in sixteen AVX2 registers.
#pragma once

#include <cstdint>

#include "base/types.hpp"

namespace varnelle {

// `passes` passes of smooth_histogram on `hist`, every bin of which is below 2^16; false,
// the bins untouched, when this processor lacks AVX2 or the build has no such kernel.
bool smooth16_avx2(ChannelHistogram& hist, std::uint64_t passes) noexcept;

}  // namespace varnelle
