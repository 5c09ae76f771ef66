// Where a 256-bin histogram rises, falls and stays level, as bit masks.
#pragma once

#include <array>
#include <cstdint>

#include "base/types.hpp"

namespace varnelle {

// Bit k of a mask is bit k % 64 of word k / 64.
using BinMask = std::array<std::uint64_t, 4>;

struct HistogramSteps {
    BinMask rises;  // bin k is above bin k - 1; bin 0 always
    BinMask falls;  // bin k is above bin k + 1; bin 255 always
    BinMask level;  // bin k equals bin k + 1; bin 255 never
};

// Kernels that can be asked for by name, so that each can be checked against the other.
enum class StepsKernel {
    portable,  // one pair of bins at a time
    avx2,      // four pairs at a time (x86-64 with AVX2 only)
};

// The steps of `hist`, with the widest kernel this processor runs.
HistogramSteps histogram_steps(const ChannelHistogram& hist) noexcept;

// The same with a chosen kernel; false when it cannot run here (`out` is then untouched).
bool histogram_steps_with(StepsKernel kernel, const ChannelHistogram& hist, HistogramSteps& out) noexcept;

}  // namespace varnelle
