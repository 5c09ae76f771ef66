#include "kernels/copy.hpp"

#include <algorithm>
#include <cstring>

namespace varnelle {

void copy_packed_range(const StridedPixels& source, std::uint8_t* out, std::size_t begin, std::size_t end) noexcept {
    if (begin >= end) {
        return;
    }
    if (source.contiguous) {
        std::memcpy(out + begin, source.data + begin, end - begin);
        return;
    }
    const std::size_t row_bytes = source.width * 3;
    const std::ptrdiff_t sy = source.strides[0];
    const std::ptrdiff_t sx = source.strides[1];
    const std::ptrdiff_t sc = source.strides[2];
    const bool packed_rows = sx == 3 && sc == 1;
    std::size_t o = begin;
    while (o < end) {
        const std::size_t y = o / row_bytes;
        const std::size_t in_row = o - y * row_bytes;
        const std::size_t stop = std::min(end, (y + 1) * row_bytes);
        const std::uint8_t* row = source.data + static_cast<std::ptrdiff_t>(y) * sy;
        if (packed_rows) {
            // Each row is already three adjacent bytes per pixel (padded or reversed rows).
            std::memcpy(out + o, row + in_row, stop - o);
            o = stop;
            continue;
        }
        std::size_t x = in_row / 3;
        std::size_t c = in_row - x * 3;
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
