#include "levels/histogram.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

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

ChannelCounts count_channels_blocked(const std::uint8_t* data, std::size_t size, std::size_t block_runs) {
    ChannelCounts counts{};
    // A block adds at most block_runs * 8 to any 32-bit counter before it is flushed.
    block_runs = std::clamp<std::size_t>(block_runs, 1, kMaxBlockRuns);
    const std::size_t pixels = size / 3;
    counts.pixels = pixels;
    // Whole runs that leave at least one byte after them, for the grey test's look-ahead.
    const std::size_t runs = size > 0 ? (size - 1) / kRunBytes : 0;
    SubCounts sub;
    const std::uint8_t* p = data;
    for (std::size_t done = 0; done < runs;) {
        const std::size_t block = std::min(runs - done, block_runs);
        count_runs(p, block, sub);
        sub.flush_into(counts.histograms);
        p += block * kRunBytes;
        done += block;
    }
    // The last pixels, fewer than a run and a byte, one by one.
    for (std::size_t i = runs * kRunPixels; i < pixels; ++i, p += 3) {
        ++counts.histograms[0][p[0]];
        ++counts.histograms[1][p[1]];
        ++counts.histograms[2][p[2]];
    }
    return counts;
}

ChannelCounts count_channels(const std::uint8_t* data, std::size_t size) {
    return count_channels_blocked(data, size, kDefaultBlockRuns);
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
