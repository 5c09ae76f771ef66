// Copies of a caller's strided H x W x 3 byte array into the packed buffer, piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnelle {

// Where the caller's pixels are: byte (y, x, c) at data + y * strides[0] + x * strides[1]
// + c * strides[2]. Strides may be zero or negative.
struct StridedPixels {
    const std::uint8_t* data = nullptr;
    std::size_t height = 0;
    std::size_t width = 0;
    std::ptrdiff_t strides[3] = {0, 0, 0};
    bool contiguous = false;  // row-major and packed: one plain copy
};

// Three bytes of each of `pixels` four-byte pixels at `in` (RGBX or RGBA, as a decoder or an
// RGBA array sliced to RGB holds them, or XRGB sliced from byte 1), packed to three bytes each
// at `out`. Reads nothing past the last pixel's third byte.
void pack_four_byte_pixels(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) noexcept;

// Writes bytes [begin, end) of the packed row-major image, taken from `source`, to
// out + begin. Any range within H * W * 3 bytes, not only whole pixels or rows.
void copy_packed_range(const StridedPixels& source, std::uint8_t* out, std::size_t begin, std::size_t end) noexcept;

}  // namespace varnelle
