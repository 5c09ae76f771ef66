#include "kernels/block_spread.hpp"

#include <algorithm>
#include <vector>

namespace varnelle {

namespace {

struct Stretch {
    float low[3];
    float range[3];
    float area;
};

// One row of blocks: `columns` holds the sums of each byte column over the block's rows.
// `Block` is the block size when it is known at compile time (the default of 4), else 0.
template <std::size_t Block>
void spreads_of_row(const std::uint32_t* columns, std::size_t across, std::size_t block, const Stretch& st,
                    float* out) noexcept {
    const std::size_t n = Block != 0 ? Block : block;
    for (std::size_t bx = 0; bx < across; ++bx) {
        const std::uint32_t* first = columns + bx * n * 3;
        float s[3];
        for (std::size_t c = 0; c < 3; ++c) {
            std::uint32_t sum = 0;  // block * block * 255 < 2^32: the caller limits the block
            for (std::size_t dx = 0; dx < n; ++dx) {
                sum += first[dx * 3 + c];
            }
            const float stretched = (static_cast<float>(sum) / st.area - st.low[c]) / st.range[c];
            s[c] = std::min(std::max(stretched, 0.0f), 1.0f);
        }
        const float high = std::max(std::max(s[0], s[1]), s[2]);
        const float lowest = std::min(std::min(s[0], s[1]), s[2]);
        out[bx] = (high - lowest) * 255.0f;
    }
}

}  // namespace

void block_spreads(const std::uint8_t* data, std::size_t height, std::size_t width, std::size_t block,
                   const ChannelPoints& black, const ChannelPoints& white, float* out) {
    if (block == 0 || block > kMaxSpreadBlock) {
        return;
    }
    const std::size_t across = width / block;
    const std::size_t down = height / block;
    if (across == 0 || down == 0) {
        return;
    }
    Stretch st{};
    for (std::size_t c = 0; c < 3; ++c) {
        st.low[c] = static_cast<float>(black[c]);
        st.range[c] = std::max(static_cast<float>(white[c]) - st.low[c], 1.0f);
    }
    st.area = static_cast<float>(block * block);
    const std::size_t row_bytes = width * 3;
    const std::size_t used = across * block * 3;  // bytes of each row inside whole blocks
    // Column sums over the block's rows first: a plain loop over contiguous bytes, which the
    // compiler turns into wide additions; then the sums of `block` neighbouring columns.
    std::vector<std::uint32_t> column_sums(used);
    std::uint32_t* const columns = column_sums.data();
    for (std::size_t by = 0; by < down; ++by) {
        std::fill(columns, columns + used, 0u);
        for (std::size_t dy = 0; dy < block; ++dy) {
            const std::uint8_t* const row = data + (by * block + dy) * row_bytes;
            for (std::size_t i = 0; i < used; ++i) {
                columns[i] += row[i];
            }
        }
        if (block == 4) {
            spreads_of_row<4>(columns, across, block, st, out + by * across);
        } else {
            spreads_of_row<0>(columns, across, block, st, out + by * across);
        }
    }
}

}  // namespace varnelle
