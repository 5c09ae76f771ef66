// Channel histograms of a packed RGB8 buffer and their integer smoothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/packed_image.hpp"
#include "base/types.hpp"

namespace varnelle {

// The three raw channel histograms of an image and its whole-pixel count.
struct ChannelCounts {
    HistogramSet histograms;
    std::uint64_t pixels;
};

// Counts bytes 0, 1, 2 of every whole pixel into red, green, blue; a trailing partial pixel is ignored.
ChannelCounts count_channels(const PackedImage& image);

// The same counts over `size` bytes at `data`.
ChannelCounts count_channels(const std::uint8_t* data, std::size_t size);

// One increment per byte, pixel by pixel: the plain form, kept as the oracle of the fast one.
ChannelCounts count_channels_reference(const std::uint8_t* data, std::size_t size);

// How to count: the plain way, narrow sub-histograms, or the red-green pair table. All three
// give the same counts; count_channels picks the pair table for large images.
enum class CountMethod { reference, sub_histograms, pair_table };

// Runs of 32 pixels counted into the 32-bit tables between two flushes into the 64-bit
// bins: 2^17 runs by default; any count from 1 to kMaxBlockRuns gives the same result.
inline constexpr std::size_t kDefaultBlockRuns = std::size_t{1} << 17;
inline constexpr std::size_t kMaxBlockRuns = std::size_t{1} << 26;  // 32 per counter and run: < 2^32

// count_channels by a chosen method and flush interval (clamped to 1..kMaxBlockRuns).
ChannelCounts count_channels_with(CountMethod method, const std::uint8_t* data, std::size_t size,
                                  std::size_t block_runs);

// Counts piece after piece of one image into tables of its own: one per participant of a
// parallel count. The pieces may come in any order and from anywhere in the image; the
// histograms of their union are the sum. Allocates nothing until the first piece, and
// counts (more slowly) without tables when there is no memory for them.
class ChannelCounter {
public:
    ChannelCounter() noexcept;
    ~ChannelCounter();
    ChannelCounter(ChannelCounter&&) noexcept;
    ChannelCounter& operator=(ChannelCounter&&) noexcept;

    // Counts the whole pixels of `size` bytes at `data`.
    void add(const std::uint8_t* data, std::size_t size) noexcept;
    // Adds all counted so far to `hists` and starts again from zero.
    void flush_into(HistogramSet& hists) noexcept;

private:
    struct Tables;
    Tables* tables_ = nullptr;
    bool refused_ = false;  // no memory for the tables: count straight into `direct_`
    std::size_t pending_runs_ = 0;
    HistogramSet direct_{};
};

// One in-place pass of floor(c/2) + floor(l/4) + floor(r/4); an edge bin is its own missing neighbour.
void smooth_histogram(ChannelHistogram& hist);

// `passes` passes of smooth_histogram, with the same result. A pass never raises the highest
// bin, so the passes run on 16- or 32-bit copies of the bins whenever the highest fits.
void smooth_histogram_passes(ChannelHistogram& hist, std::uint64_t passes);

// The same, told a bound of the bins (`highest` >= every bin, as the pixel count is).
void smooth_histogram_passes(ChannelHistogram& hist, std::uint64_t passes, std::uint64_t highest);

// Kernels that can be asked for by name, so that each can be checked against the other.
enum class SmoothKernel {
    portable,  // 16-, 32- or 64-bit copies of the bins, by `highest`
    avx2,      // bins below 2^16 in registers (x86-64 with AVX2 only)
};

// The passes with a chosen kernel; false when it cannot run here or on bins this wide
// (the bins are then untouched).
bool smooth_histogram_passes_with(SmoothKernel kernel, ChannelHistogram& hist, std::uint64_t passes,
                                  std::uint64_t highest);

}  // namespace varnelle
