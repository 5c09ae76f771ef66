#include "levels/histogram.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "levels/grey_runs.hpp"

namespace varnelle {

namespace {

using detail::kRunBytes;
using detail::kRunPixels;

// Counting is bound by the load-add-store of each bin: consecutive equal bytes (flat or
// uniform areas) would chain every increment on the previous one. Pixel i of a run goes to
// sub-histogram i mod kSubs, so that kSubs increments of one bin can be in flight at once.
// 32-bit counters: 16-bit read-modify-write is about twice as slow on current x86 cores.
constexpr std::size_t kSubs = 4;
// Grey runs count one byte per pixel, so their chains are three times as dense: more of them.
constexpr std::size_t kGreySubs = 8;
static_assert(kRunPixels % kSubs == 0 && kRunPixels % kGreySubs == 0);

struct SubCounts {
    std::array<std::array<std::array<std::uint32_t, 256>, 3>, kSubs> colour{};  // [sub][channel][bin]
    std::array<std::array<std::uint32_t, 256>, kGreySubs> grey{};  // grey runs, once for all three channels

    void flush_into(HistogramSet& hists) noexcept {
        for (std::size_t v = 0; v < 256; ++v) {
            std::uint64_t grey_sum = 0;
            for (std::size_t s = 0; s < kGreySubs; ++s) {
                grey_sum += grey[s][v];
            }
            for (std::size_t c = 0; c < 3; ++c) {
                std::uint64_t sum = grey_sum;
                for (std::size_t s = 0; s < kSubs; ++s) {
                    sum += colour[s][c][v];
                }
                hists[c][v] += sum;
            }
        }
        colour = {};
        grey = {};
    }
};

// Counts `runs` runs of 32 pixels; p + runs * 96 must be readable (see run_is_grey).
void count_runs(const std::uint8_t* p, std::size_t runs, SubCounts& sub) noexcept {
    static_assert(kSubs == 4 && kGreySubs == 8);
    auto& c0 = sub.colour[0];
    auto& c1 = sub.colour[1];
    auto& c2 = sub.colour[2];
    auto& c3 = sub.colour[3];
    auto& g = sub.grey;
    for (std::size_t r = 0; r < runs; ++r, p += kRunBytes) {
        if (detail::run_is_grey(p)) {
            for (std::size_t i = 0; i < kRunBytes; i += 24) {
                ++g[0][p[i]];
                ++g[1][p[i + 3]];
                ++g[2][p[i + 6]];
                ++g[3][p[i + 9]];
                ++g[4][p[i + 12]];
                ++g[5][p[i + 15]];
                ++g[6][p[i + 18]];
                ++g[7][p[i + 21]];
            }
            continue;
        }
        for (std::size_t i = 0; i < kRunBytes; i += 12) {
            ++c0[0][p[i]];
            ++c0[1][p[i + 1]];
            ++c0[2][p[i + 2]];
            ++c1[0][p[i + 3]];
            ++c1[1][p[i + 4]];
            ++c1[2][p[i + 5]];
            ++c2[0][p[i + 6]];
            ++c2[1][p[i + 7]];
            ++c2[2][p[i + 8]];
            ++c3[0][p[i + 9]];
            ++c3[1][p[i + 10]];
            ++c3[2][p[i + 11]];
        }
    }
}

// Large images: red and green counted together in a 256 x 256 table, blue on its own. Two
// increments per pixel instead of three, and neighbouring pixels of a natural image fall on
// different pairs far more often than on different single values; the table is summed into
// the red and green bins at each flush. Grey runs are counted once, as above.
struct PairCounts {
    std::array<std::uint32_t, 65536> red_green{};  // [green * 256 + red]
    std::array<std::uint32_t, 256> blue{};
    std::array<std::array<std::uint32_t, 256>, kGreySubs> grey{};

    void flush_into(HistogramSet& hists) noexcept {
        for (std::size_t g = 0; g < 256; ++g) {
            const std::uint32_t* row = red_green.data() + g * 256;
            std::uint64_t row_sum = 0;
            for (std::size_t r = 0; r < 256; ++r) {
                row_sum += row[r];
                hists[0][r] += row[r];
            }
            hists[1][g] += row_sum;
        }
        for (std::size_t v = 0; v < 256; ++v) {
            std::uint64_t grey_sum = 0;
            for (std::size_t s = 0; s < kGreySubs; ++s) {
                grey_sum += grey[s][v];
            }
            hists[0][v] += grey_sum;
            hists[1][v] += grey_sum;
            hists[2][v] += grey_sum + blue[v];
        }
        red_green = {};
        blue = {};
        grey = {};
    }
};

void count_runs(const std::uint8_t* p, std::size_t runs, PairCounts& pc) noexcept {
    static_assert(kGreySubs == 8);
    auto& g = pc.grey;
    for (std::size_t r = 0; r < runs; ++r, p += kRunBytes) {
        if (detail::run_is_grey(p)) {
            for (std::size_t i = 0; i < kRunBytes; i += 24) {
                ++g[0][p[i]];
                ++g[1][p[i + 3]];
                ++g[2][p[i + 6]];
                ++g[3][p[i + 9]];
                ++g[4][p[i + 12]];
                ++g[5][p[i + 15]];
                ++g[6][p[i + 18]];
                ++g[7][p[i + 21]];
            }
            continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
            // Four pixels from one 8-byte and one 4-byte load: shifts instead of byte loads.
            for (std::size_t i = 0; i < kRunBytes; i += 12) {
                std::uint64_t a = 0;
                std::uint32_t b = 0;
                std::memcpy(&a, p + i, sizeof a);
                std::memcpy(&b, p + i + 8, sizeof b);
                ++pc.red_green[a & 0xFFFF];
                ++pc.blue[(a >> 16) & 0xFF];
                ++pc.red_green[(a >> 24) & 0xFFFF];
                ++pc.blue[(a >> 40) & 0xFF];
                ++pc.red_green[(a >> 48) & 0xFFFF];
                ++pc.blue[b & 0xFF];
                ++pc.red_green[(b >> 8) & 0xFFFF];
                ++pc.blue[b >> 24];
            }
        } else {
            for (std::size_t i = 0; i < kRunBytes; i += 3) {
                ++pc.red_green[static_cast<std::size_t>(p[i]) | (static_cast<std::size_t>(p[i + 1]) << 8)];
                ++pc.blue[p[i + 2]];
            }
        }
    }
}

// Counts whole runs block by block, flushing after each, then the last pixels one by one.
template <class Counts>
void count_in_blocks(const std::uint8_t* data, std::size_t size, std::size_t block_runs, Counts& sub,
                     ChannelCounts& counts) noexcept {
    const std::size_t pixels = size / 3;
    // Whole runs that leave at least one byte after them, for the grey test's look-ahead.
    const std::size_t runs = size > 0 ? (size - 1) / kRunBytes : 0;
    const std::uint8_t* p = data;
    for (std::size_t done = 0; done < runs;) {
        const std::size_t block = std::min(runs - done, block_runs);
        count_runs(p, block, sub);
        sub.flush_into(counts.histograms);
        p += block * kRunBytes;
        done += block;
    }
    for (std::size_t i = runs * kRunPixels; i < pixels; ++i, p += 3) {
        ++counts.histograms[0][p[0]];
        ++counts.histograms[1][p[1]];
        ++counts.histograms[2][p[2]];
    }
}

// The pair table pays for its 256 KiB from this many pixels on.
constexpr std::size_t kPairTableFrom = std::size_t{1} << 18;

}  // namespace

ChannelCounts count_channels_reference(const std::uint8_t* data, std::size_t size) {
    ChannelCounts counts{};
    const std::uint8_t* p = data;
    const std::size_t pixels = size / 3;
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        ++counts.histograms[0][p[0]];
        ++counts.histograms[1][p[1]];
        ++counts.histograms[2][p[2]];
    }
    counts.pixels = pixels;
    return counts;
}

ChannelCounts count_channels_with(CountMethod method, const std::uint8_t* data, std::size_t size,
                                  std::size_t block_runs) {
    if (method == CountMethod::reference) {
        return count_channels_reference(data, size);
    }
    ChannelCounts counts{};
    counts.pixels = size / 3;
    // A block adds at most block_runs * 32 to any 32-bit counter before it is flushed.
    block_runs = std::clamp<std::size_t>(block_runs, 1, kMaxBlockRuns);
    if (method == CountMethod::pair_table) {
        // 266 KiB is too much for a thread's stack; without memory, the small tables do.
        const std::unique_ptr<PairCounts> pairs(new (std::nothrow) PairCounts());
        if (pairs) {
            count_in_blocks(data, size, block_runs, *pairs, counts);
            return counts;
        }
    }
    SubCounts sub;
    count_in_blocks(data, size, block_runs, sub, counts);
    return counts;
}

ChannelCounts count_channels(const std::uint8_t* data, std::size_t size) {
    const CountMethod method = size / 3 >= kPairTableFrom ? CountMethod::pair_table : CountMethod::sub_histograms;
    return count_channels_with(method, data, size, kDefaultBlockRuns);
}

ChannelCounts count_channels(const PackedImage& image) { return count_channels(image.data(), image.size()); }

void smooth_histogram(ChannelHistogram& hist) {
    // In place with the previous pass's left neighbour carried along: every new bin is
    // computed from the previous pass only.
    std::uint64_t left = hist[0];
    for (std::size_t k = 0; k + 1 < hist.size(); ++k) {
        const std::uint64_t centre = hist[k];
        const std::uint64_t right = hist[k + 1];
        // Three separately truncated terms: the sum can never exceed the largest input.
        hist[k] = (centre >> 1) + (left >> 2) + (right >> 2);
        left = centre;
    }
    const std::uint64_t last = hist[255];
    hist[255] = (last >> 1) + (left >> 2) + (last >> 2);
}

}  // namespace varnelle
