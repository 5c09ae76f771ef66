#include "kernels/histogram.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kernels/cpu_features.hpp"
#include "kernels/grey_runs.hpp"
#include "kernels/smooth16_avx2.hpp"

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

// Four pixels (bytes p[0..11]) as two little-endian words, whatever the machine's byte order:
// one 8-byte and one 4-byte load, then shifts instead of byte loads.
inline void load_four_pixels(const std::uint8_t* p, std::uint64_t& a, std::uint32_t& b) noexcept {
    a = 0;
    b = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, p + 8, sizeof b);
    } else {
        for (std::size_t j = 0; j < 8; ++j) {
            a |= static_cast<std::uint64_t>(p[j]) << (8 * j);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            b |= static_cast<std::uint32_t>(p[8 + j]) << (8 * j);
        }
    }
}

struct SubCounts {
    std::array<std::array<std::array<std::uint32_t, 256>, 3>, kSubs> colour{};  // [sub][channel][bin]
    // Grey runs, once for all three channels: cleared at the first grey run, so that a small
    // colour image neither clears nor flushes them.
    std::array<std::array<std::uint32_t, 256>, kGreySubs> grey;
    bool grey_used = false;

    void start_grey() noexcept {
        if (!grey_used) {
            grey = {};
            grey_used = true;
        }
    }

    void flush_into(HistogramSet& hists) noexcept {
        if (grey_used) {
            for (std::size_t v = 0; v < 256; ++v) {
                std::uint64_t grey_sum = 0;
                for (std::size_t s = 0; s < kGreySubs; ++s) {
                    grey_sum += grey[s][v];
                }
                for (std::size_t c = 0; c < 3; ++c) {
                    hists[c][v] += grey_sum;
                }
            }
        }
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t v = 0; v < 256; ++v) {
                std::uint32_t sum = 0;  // at most 32 counts per run of a block: below 2^32 (kMaxBlockRuns)
                for (std::size_t s = 0; s < kSubs; ++s) {
                    sum += colour[s][c][v];
                }
                hists[c][v] += sum;
            }
        }
    }

    void clear() noexcept {
        colour = {};
        if (grey_used) {
            grey = {};
        }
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
    detail::GreyRunFilter filter;
    for (std::size_t r = 0; r < runs; ++r, p += kRunBytes) {
        if (filter.grey(p)) {
            sub.start_grey();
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
            // Four pixels, one to each sub-histogram.
            std::uint64_t a;
            std::uint32_t b;
            load_four_pixels(p + i, a, b);
            ++c0[0][a & 0xFF];
            ++c0[1][(a >> 8) & 0xFF];
            ++c0[2][(a >> 16) & 0xFF];
            ++c1[0][(a >> 24) & 0xFF];
            ++c1[1][(a >> 32) & 0xFF];
            ++c1[2][(a >> 40) & 0xFF];
            ++c2[0][(a >> 48) & 0xFF];
            ++c2[1][a >> 56];
            ++c2[2][b & 0xFF];
            ++c3[0][(b >> 8) & 0xFF];
            ++c3[1][(b >> 16) & 0xFF];
            ++c3[2][b >> 24];
        }
    }
}

// Large images: red and green counted together in a 256 x 256 table, blue on its own. Two
// increments per pixel instead of three, and neighbouring pixels of a natural image fall on
// different pairs far more often than on different single values; the table is summed into
// the red and green bins at each flush. Grey runs are counted two neighbouring pixels at a
// time, in a second pair table whose two indices both count for all three channels.
struct PairCounts {
    std::array<std::uint32_t, 65536> red_green{};  // [green * 256 + red]
    std::array<std::uint32_t, 256> blue{};
    std::array<std::uint32_t, 65536> grey_pairs{};  // [second * 256 + first]

    void flush_into(HistogramSet& hists) noexcept {
        std::array<std::uint64_t, 256> grey{};
        for (std::size_t hi = 0; hi < 256; ++hi) {
            const std::uint32_t* rg = red_green.data() + hi * 256;
            const std::uint32_t* gp = grey_pairs.data() + hi * 256;
            std::uint64_t rg_sum = 0;
            std::uint64_t gp_sum = 0;
            for (std::size_t lo = 0; lo < 256; ++lo) {
                rg_sum += rg[lo];
                hists[0][lo] += rg[lo];
                gp_sum += gp[lo];
                grey[lo] += gp[lo];
            }
            hists[1][hi] += rg_sum;
            grey[hi] += gp_sum;
        }
        for (std::size_t v = 0; v < 256; ++v) {
            hists[0][v] += grey[v];
            hists[1][v] += grey[v];
            hists[2][v] += grey[v] + blue[v];
        }
    }

    void clear() noexcept {
        red_green = {};
        blue = {};
        grey_pairs = {};
    }
};

void count_runs(const std::uint8_t* p, std::size_t runs, PairCounts& pc) noexcept {
    static_assert(kRunPixels % 2 == 0);
    detail::GreyRunFilter filter;
    for (std::size_t r = 0; r < runs; ++r, p += kRunBytes) {
        if (filter.grey(p)) {
            // Bytes 0, 3 and 6, 9 of each 12: two pairs of grey pixels.
            for (std::size_t i = 0; i < kRunBytes; i += 12) {
                std::uint64_t a;
                std::uint32_t b;
                load_four_pixels(p + i, a, b);
                ++pc.grey_pairs[(a & 0xFF) | ((a >> 16) & 0xFF00)];
                ++pc.grey_pairs[((a >> 48) & 0xFF) | (b & 0xFF00)];
            }
            continue;
        }
        for (std::size_t i = 0; i < kRunBytes; i += 12) {
            std::uint64_t a;
            std::uint32_t b;
            load_four_pixels(p + i, a, b);
            ++pc.red_green[a & 0xFFFF];
            ++pc.blue[(a >> 16) & 0xFF];
            ++pc.red_green[(a >> 24) & 0xFFFF];
            ++pc.blue[(a >> 40) & 0xFF];
            ++pc.red_green[(a >> 48) & 0xFFFF];
            ++pc.blue[b & 0xFF];
            ++pc.red_green[(b >> 8) & 0xFFFF];
            ++pc.blue[b >> 24];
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
        if (done + block < runs) {
            sub.clear();  // the last flush needs no clearing: a small image pays once
        }
        p += block * kRunBytes;
        done += block;
    }
    for (std::size_t i = runs * kRunPixels; i < pixels; ++i, p += 3) {
        ++counts.histograms[0][p[0]];
        ++counts.histograms[1][p[1]];
        ++counts.histograms[2][p[2]];
    }
}

// The pair tables pay for their 513 KiB from this many pixels on.
constexpr std::size_t kPairTableFrom = std::size_t{1} << 18;

}  // namespace

struct ChannelCounter::Tables {
    PairCounts pairs;
};

ChannelCounter::ChannelCounter() noexcept = default;

ChannelCounter::~ChannelCounter() { delete tables_; }

ChannelCounter::ChannelCounter(ChannelCounter&& other) noexcept
    : tables_(std::exchange(other.tables_, nullptr)),
      refused_(other.refused_),
      pending_runs_(std::exchange(other.pending_runs_, 0)),
      direct_(other.direct_) {}

ChannelCounter& ChannelCounter::operator=(ChannelCounter&& other) noexcept {
    if (this != &other) {
        delete tables_;
        tables_ = std::exchange(other.tables_, nullptr);
        refused_ = other.refused_;
        pending_runs_ = std::exchange(other.pending_runs_, 0);
        direct_ = other.direct_;
    }
    return *this;
}

void ChannelCounter::add(const std::uint8_t* data, std::size_t size) noexcept {
    if (tables_ == nullptr && !refused_) {
        tables_ = new (std::nothrow) Tables();
        refused_ = tables_ == nullptr;
    }
    const std::size_t pixels = size / 3;
    // Whole runs that leave at least one byte after them, for the grey test's look-ahead.
    const std::size_t runs = tables_ != nullptr && size > 0 ? (size - 1) / kRunBytes : 0;
    const std::uint8_t* p = data;
    for (std::size_t done = 0; done < runs;) {
        // Flushed before any 32-bit counter could reach kDefaultBlockRuns * 32 counts.
        const std::size_t block = std::min(runs - done, kDefaultBlockRuns - pending_runs_);
        count_runs(p, block, tables_->pairs);
        pending_runs_ += block;
        if (pending_runs_ == kDefaultBlockRuns) {
            tables_->pairs.flush_into(direct_);
            tables_->pairs.clear();
            pending_runs_ = 0;
        }
        p += block * kRunBytes;
        done += block;
    }
    for (std::size_t i = runs * kRunPixels; i < pixels; ++i, p += 3) {
        ++direct_[0][p[0]];
        ++direct_[1][p[1]];
        ++direct_[2][p[2]];
    }
}

void ChannelCounter::flush_into(HistogramSet& hists) noexcept {
    if (tables_ != nullptr && pending_runs_ > 0) {
        tables_->pairs.flush_into(direct_);
        tables_->pairs.clear();
        pending_runs_ = 0;
    }
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t v = 0; v < 256; ++v) {
            hists[c][v] += direct_[c][v];
        }
    }
    direct_ = {};
}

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

namespace {

// The fast methods. One result variable throughout, so that it is built in the caller's
// place instead of copied out (6 KiB).
ChannelCounts count_fast(CountMethod method, const std::uint8_t* data, std::size_t size, std::size_t block_runs) {
    ChannelCounts counts{};
    counts.pixels = size / 3;
    // A block adds at most block_runs * 32 to any 32-bit counter before it is flushed.
    block_runs = std::clamp<std::size_t>(block_runs, 1, kMaxBlockRuns);
    if (method == CountMethod::pair_table) {
        // 513 KiB is too much for a thread's stack; without memory, the small tables do.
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

}  // namespace

ChannelCounts count_channels_with(CountMethod method, const std::uint8_t* data, std::size_t size,
                                  std::size_t block_runs) {
    if (method == CountMethod::reference) {
        return count_channels_reference(data, size);
    }
    return count_fast(method, data, size, block_runs);
}

ChannelCounts count_channels(const std::uint8_t* data, std::size_t size) {
    const CountMethod method = size / 3 >= kPairTableFrom ? CountMethod::pair_table : CountMethod::sub_histograms;
    return count_fast(method, data, size, kDefaultBlockRuns);
}

ChannelCounts count_channels(const PackedImage& image) { return count_channels(image.data(), image.size()); }

void smooth_histogram(ChannelHistogram& hist) {
    // Every new bin is computed from the previous pass only. The interior loop has no edge
    // test, so that it runs two or four bins at a time.
    const ChannelHistogram prev = hist;
    constexpr std::size_t last = 255;
    hist[0] = (prev[0] >> 1) + (prev[0] >> 2) + (prev[1] >> 2);  // an edge bin is its own neighbour
    for (std::size_t k = 1; k < last; ++k) {
        // Three separately truncated terms: the sum can never exceed the largest input.
        hist[k] = (prev[k] >> 1) + (prev[k - 1] >> 2) + (prev[k + 1] >> 2);
    }
    hist[last] = (prev[last] >> 1) + (prev[last - 1] >> 2) + (prev[last] >> 2);
}

namespace {

// One pass from `in` to `out`, bins at 1..256, the edge copies at 0 and 257 set by the caller.
template <class T>
[[gnu::always_inline]] inline void smooth_padded(const T* in, T* out) noexcept {
    for (std::size_t k = 1; k <= 256; ++k) {
        // The three terms never sum above the largest input, so T holds the sum.
        out[k] = static_cast<T>((in[k] >> 1) + (in[k - 1] >> 2) + (in[k + 1] >> 2));
    }
}

template <class T>
[[gnu::always_inline]] inline void set_edges(T* bins) noexcept {
    bins[0] = bins[1];
    bins[257] = bins[256];
}

// The passes on bins of type T, which must hold every bin of `hist`.
template <class T>
[[gnu::always_inline]] inline void smooth_as(ChannelHistogram& hist, std::uint64_t passes) noexcept {
    alignas(64) T a[264];
    alignas(64) T b[264];
    // Narrowed first: the first pass then runs on 16 bins to a vector, not four.
    for (std::size_t k = 0; k < 256; ++k) {
        b[k + 1] = static_cast<T>(hist[k]);
    }
    set_edges(b);
    smooth_padded(b, a);
    --passes;
    for (std::uint64_t pass = 0; pass + 1 < passes; pass += 2) {
        set_edges(a);
        smooth_padded(a, b);
        set_edges(b);
        smooth_padded(b, a);
    }
    if (passes % 2 != 0) {
        set_edges(a);
        smooth_padded(a, b);
        std::memcpy(a + 1, b + 1, 256 * sizeof(T));
    }
    for (std::size_t k = 0; k < 256; ++k) {
        hist[k] = a[k + 1];
    }
}

}  // namespace

#if defined(VARNELLE_AVX2_BUILD)
[[gnu::target_clones("avx2", "default")]]
#endif
void smooth_portable(ChannelHistogram& hist, std::uint64_t passes, std::uint64_t highest) {
    if (highest <= 0xFFFF) {
        smooth_as<std::uint16_t>(hist, passes);
    } else if (highest <= 0xFFFFFFFF) {
        smooth_as<std::uint32_t>(hist, passes);
    } else {
        smooth_as<std::uint64_t>(hist, passes);
    }
}

void smooth_histogram_passes(ChannelHistogram& hist, std::uint64_t passes, std::uint64_t highest) {
    if (passes == 0) {
        return;
    }
    // Small images: every bin fits 16 bits, and the bins fit in registers.
    if (highest <= 0xFFFF && smooth16_avx2(hist, passes)) {
        return;
    }
    smooth_portable(hist, passes, highest);
}

bool smooth_histogram_passes_with(SmoothKernel kernel, ChannelHistogram& hist, std::uint64_t passes,
                                  std::uint64_t highest) {
    if (passes == 0) {
        return true;
    }
    if (kernel == SmoothKernel::portable) {
        smooth_portable(hist, passes, highest);
        return true;
    }
    return highest <= 0xFFFF && smooth16_avx2(hist, passes);
}

void smooth_histogram_passes(ChannelHistogram& hist, std::uint64_t passes) {
    smooth_histogram_passes(hist, passes, *std::max_element(hist.begin(), hist.end()));
}

}  // namespace varnelle
