// In-place grey remap of a packed RGB8 buffer with per-channel black and white points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/packed_image.hpp"
#include "base/types.hpp"

namespace varnelle {

// The lowest and highest red and the lowest and highest green value that an image holds.
// Told them, the remap builds its red-green pair table over those values alone, which pays
// for itself on far fewer pixels than the whole table does.
struct RedGreenSpan {
    std::uint8_t red_low;
    std::uint8_t red_high;
    std::uint8_t green_low;
    std::uint8_t green_high;
};

// The span of the values counted in the red and green histograms of `hists` (all zero: 0..255).
RedGreenSpan red_green_span(const HistogramSet& hists) noexcept;

// Writes the Rec. 601 grey of the per-channel stretched values to all three bytes of each pixel.
void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white);

// The same for an image whose red and green values all lie in `span`.
void remap_to_grey(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white,
                   const RedGreenSpan& span);

// The same over `size` bytes at `data`, with the widest kernel this processor runs.
void remap_to_grey(std::uint8_t* data, std::size_t size, const ChannelPoints& black, const ChannelPoints& white);

// One remap's tables, built once for an image of `pixels` pixels and shared, read-only, by
// the threads that remap its pieces: apply() on any piece of whole pixels gives what
// remap_to_grey gives on the whole image.
class GreyRemap {
public:
    GreyRemap(const ChannelPoints& black, const ChannelPoints& white, std::size_t pixels);
    ~GreyRemap();
    GreyRemap(const GreyRemap&) = delete;
    GreyRemap& operator=(const GreyRemap&) = delete;

    void apply(std::uint8_t* data, std::size_t size) const noexcept;

private:
    struct Tables;
    ChannelPoints black_;
    ChannelPoints white_;
    std::unique_ptr<Tables> tables_;
};

// Kernels that can be asked for by name, so that each can be checked against the others.
enum class RemapKernel {
    reference,  // every step per pixel and channel, divisions included: the oracle
    portable,   // per-channel tables, scalar code that compiles everywhere
    avx2,       // per-channel tables, eight pixels at a time (x86-64 with AVX2 only)
};

// False when `kernel` cannot run on this processor or build; the buffer is then untouched.
// `span`, when given, must hold every red and green value of the pixels.
bool remap_to_grey_with(RemapKernel kernel, std::uint8_t* data, std::size_t size, const ChannelPoints& black,
                        const ChannelPoints& white, const RedGreenSpan* span = nullptr);

}  // namespace varnelle
