// In-place grey remap of packed 16-bit RGB samples, with per-channel 8-bit black and white points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"

namespace varnelle {

// The 8-bit grey remap's steps on v / 65535 per channel, the grey written to all three samples
// of each of the `samples / 3` whole pixels at `data` as y * 65535 rounded half away from zero.
void remap16_to_grey(std::uint16_t* data, std::size_t samples, const ChannelPoints& black,
                     const ChannelPoints& white);

// Kernels that can be asked for by name, so that the fast one can be checked against the oracle.
enum class Remap16Kernel {
    reference,  // every step per pixel and channel, divisions included: the oracle
    tables,     // per-channel tables of the weighted stretch, grey pixels from a table of results
    avx2,       // every step in vector lanes, eight pixels at a time (x86-64 with AVX2 only)
};

// False when `kernel` cannot run on this processor or build; the samples are then untouched.
bool remap16_to_grey_with(Remap16Kernel kernel, std::uint16_t* data, std::size_t samples,
                          const ChannelPoints& black, const ChannelPoints& white);

namespace detail {
// The AVX2 kernel (remap16_avx2.cpp); call only where cpu_has_avx2() holds.
void remap16_avx2(std::uint16_t* data, std::size_t samples, const ChannelPoints& black, const ChannelPoints& white);
}  // namespace detail

}  // namespace varnelle
