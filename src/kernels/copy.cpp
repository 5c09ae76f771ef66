#include "kernels/copy.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kernels/copy_bytes.hpp"

namespace varnelle {

void pack_four_byte_pixels(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) noexcept {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four pixels from two 8-byte loads into one 8-byte and one 4-byte store: shifts
        // instead of twelve byte moves. The loads reach one byte past the fourth pixel's
        // channels, which lies inside the array only while a fifth pixel follows (a view
        // such as xrgb[..., 1:] ends on its last pixel's third byte).
        for (; i + 5 <= pixels; i += 4, in += 16, out += 12) {
            std::uint64_t a;
            std::uint64_t b;
            std::memcpy(&a, in, sizeof a);
            std::memcpy(&b, in + 8, sizeof b);
            const std::uint64_t low = (a & 0xFFFFFF) | ((a >> 8) & 0xFFFFFF000000) | (b << 48);
            const auto high = static_cast<std::uint32_t>(((b >> 16) & 0xFF) | ((b >> 24) & 0xFFFFFF00));
            std::memcpy(out, &low, sizeof low);
            std::memcpy(out + 8, &high, sizeof high);
        }
    }
    for (; i < pixels; ++i, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
    }
}

void copy_packed_range(const StridedPixels& source, std::uint8_t* out, std::size_t begin, std::size_t end) noexcept {
    if (begin >= end) {
        return;
    }
    if (source.contiguous) {
        copy_bytes(out + begin, source.data + begin, end - begin);
        return;
    }
    const std::size_t row_bytes = source.width * 3;
    const std::ptrdiff_t sy = source.strides[0];
    const std::ptrdiff_t sx = source.strides[1];
    const std::ptrdiff_t sc = source.strides[2];
    const bool packed_rows = sx == 3 && sc == 1;
    const bool four_byte_pixels = sx == 4 && sc == 1;
    std::size_t o = begin;
    while (o < end) {
        const std::size_t y = o / row_bytes;
        const std::size_t in_row = o - y * row_bytes;
        const std::size_t stop = std::min(end, (y + 1) * row_bytes);
        const std::uint8_t* row = source.data + static_cast<std::ptrdiff_t>(y) * sy;
        if (packed_rows) {
            // Each row is already three adjacent bytes per pixel (padded or reversed rows).
            copy_bytes(out + o, row + in_row, stop - o);
            o = stop;
            continue;
        }
        std::size_t x = in_row / 3;
        std::size_t c = in_row - x * 3;
        if (four_byte_pixels) {
            // The bytes of a pixel cut by `begin`, then the whole pixels, then the rest.
            for (; c != 0 && o < stop; ++o) {
                out[o] = row[x * 4 + c];
                if (++c == 3) {
                    c = 0;
                    ++x;
                }
            }
            const std::size_t whole = (stop - o) / 3;
            pack_four_byte_pixels(row + x * 4, out + o, whole);
            o += whole * 3;
            x += whole;
        }
        for (; o < stop; ++o) {
            out[o] = row[static_cast<std::ptrdiff_t>(x) * sx + static_cast<std::ptrdiff_t>(c) * sc];
            if (++c == 3) {
                c = 0;
                ++x;
            }
        }
    }
}

}  // namespace varnelle
