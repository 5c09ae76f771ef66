// The lowest bins on either side of a histogram bin, as far as the first higher bin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"

namespace varnelle {

// For bin p of value v: the lowest of v and the bins from p - 1 down to the first bin above
// v (or bin 0), and the same from p + 1 up (or bin 255). A side with no bins gives v.
struct Valleys {
    std::uint64_t left;
    std::uint64_t right;
};

// Kernels that can be asked for by name, so that each can be checked against the other.
enum class ValleysKernel {
    portable,  // eight bins at a time in scalar code
    avx2,      // eight bins at a time in vectors (x86-64 with AVX2 only)
};

// The valleys of bin `p` (0..255), with the widest kernel this processor runs.
Valleys peak_valleys(const ChannelHistogram& hist, std::size_t p) noexcept;

// The same with a chosen kernel; false when it cannot run here (`out` is then untouched).
bool peak_valleys_with(ValleysKernel kernel, const ChannelHistogram& hist, std::size_t p, Valleys& out) noexcept;

}  // namespace varnelle
