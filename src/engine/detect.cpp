#include <algorithm>
#include <bit>
#include <cstddef>

#include "engine/peaks.hpp"
#include "kernels/histogram_steps.hpp"
#include "kernels/peak_valleys.hpp"

namespace varnelle::peaks {

namespace {

constexpr std::size_t kLast = 255;
// Bins compared per block: the compares of a block do not wait on each other, and a block
// leaves by one branch instead of one per bin (a branch per bin mispredicts on noisy
// histograms, where about every other comparison goes either way).
constexpr std::size_t kBlock = 8;

struct Peak {
    std::size_t position;
    std::uint64_t prominence;
};

// True when some bin of [from, to) is higher than v.
bool any_higher(const ChannelHistogram& hist, std::size_t from, std::size_t to, std::uint64_t v) noexcept {
    std::size_t i = from;
    for (; i + kBlock <= to; i += kBlock) {
        unsigned higher = 0;
        for (std::size_t j = 0; j < kBlock; ++j) {
            higher |= hist[i + j] > v ? 1u : 0u;
        }
        if (higher != 0) {
            return true;
        }
    }
    unsigned higher = 0;
    for (; i < to; ++i) {
        higher |= hist[i] > v ? 1u : 0u;
    }
    return higher != 0;
}

// True when no bin of [lo, hi] outside the plateau [s, e] is higher than its value.
bool plateau_is_local_max(const ChannelHistogram& hist, std::size_t s, std::size_t e, std::size_t radius) noexcept {
    const std::uint64_t v = hist[s];
    const std::size_t lo = s >= radius ? s - radius : 0;
    const std::size_t hi = radius <= kLast - e ? e + radius : kLast;
    return !any_higher(hist, lo, s, v) && !any_higher(hist, e + 1, hi + 1, v);
}

// The bin ending the plateau that starts at s: the first bin from s on that is not level
// with the next one (bin 255 never is).
std::size_t plateau_end(const HistogramSteps& steps, std::size_t s) noexcept {
    std::size_t w = s / 64;
    std::uint64_t ends = ~steps.level[w] >> (s % 64);
    if (ends != 0) {
        return s + static_cast<std::size_t>(std::countr_zero(ends));
    }
    for (++w;; ++w) {
        ends = ~steps.level[w];
        if (ends != 0) {
            return 64 * w + static_cast<std::size_t>(std::countr_zero(ends));
        }
    }
}

// Bins of word w where a plateau starts: bin 0, and every bin not level with the one before.
std::uint64_t plateau_starts(const HistogramSteps& steps, std::size_t w) noexcept {
    const std::uint64_t level_before = (steps.level[w] << 1) | (w > 0 ? steps.level[w - 1] >> 63 : 0);
    return ~level_before;
}

// Left-middle bins of the locally maximal plateaus, ascending, into `out`; a flat histogram
// has none. Returns their number: at most 128 with a window (each is followed by a lower
// bin), at most 255 without one (every plateau).
std::size_t find_candidates(const ChannelHistogram& hist, std::size_t radius, std::size_t* out) noexcept {
    const HistogramSteps steps = histogram_steps(hist);
    std::size_t n = 0;
    for (std::size_t w = 0; w < 4; ++w) {
        // Only a plateau above both its neighbours can pass the window test, and it starts
        // where the histogram rises: those starts alone are looked at. With no window every
        // plateau passes it.
        std::uint64_t starts =
            radius == 0 ? plateau_starts(steps, w) : steps.rises[w] & (steps.falls[w] | steps.level[w]);
        while (starts != 0) {
            const std::size_t s = 64 * w + static_cast<std::size_t>(std::countr_zero(starts));
            starts &= starts - 1;
            const std::size_t e = plateau_end(steps, s);
            const bool falls = (steps.falls[e / 64] >> (e % 64) & 1) != 0;
            const bool whole = s == 0 && e == kLast;
            if ((radius == 0 || falls) && !whole && plateau_is_local_max(hist, s, e, radius)) {
                out[n++] = (s + e) / 2;
            }
        }
    }
    return n;
}

// Height above the higher side minimum (to the first higher bin); edge bins use their inner side.
std::uint64_t prominence(const ChannelHistogram& hist, std::size_t p) noexcept {
    const Valleys side = peak_valleys(hist, p);
    const std::uint64_t base = p == 0 ? side.right : (p == kLast ? side.left : std::max(side.left, side.right));
    return hist[p] - base;
}

// By falling prominence (ties: lower first), keeps peaks `min_distance` from all kept ones.
PeakList space_out(Peak* peaks, std::size_t count, std::uint64_t min_distance) noexcept {
    // Insertion sort, stable, on a few dozen peaks at most.
    for (std::size_t i = 1; i < count; ++i) {
        const Peak peak = peaks[i];
        std::size_t j = i;
        for (; j > 0 && peaks[j - 1].prominence < peak.prominence; --j) {
            peaks[j] = peaks[j - 1];
        }
        peaks[j] = peak;
    }
    PeakList accepted;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t position = peaks[i].position;
        bool clear = true;
        for (std::size_t k = 0; k < accepted.count; ++k) {
            const std::size_t q = accepted.positions[k];
            const std::size_t distance = position > q ? position - q : q - position;
            clear = clear && distance >= min_distance;
        }
        if (clear) {
            accepted.positions[accepted.count++] = static_cast<std::uint8_t>(position);
        }
    }
    std::sort(accepted.positions.begin(), accepted.positions.begin() + static_cast<std::ptrdiff_t>(accepted.count));
    return accepted;
}

}  // namespace

PeakList detect_peaks(const ChannelHistogram& hist, std::uint64_t window_radius, std::uint64_t threshold,
                      std::uint64_t min_distance) noexcept {
    // Any radius from 255 on already spans the whole histogram.
    const std::size_t radius = window_radius < kLast ? static_cast<std::size_t>(window_radius) : kLast;
    std::size_t candidates[kLast + 1];
    const std::size_t found = find_candidates(hist, radius, candidates);
    Peak peaks[kLast + 1];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < found; ++i) {
        const std::size_t p = candidates[i];
        // The prominence never exceeds the bin itself: a lower bin needs no scan.
        if (hist[p] < threshold) {
            continue;
        }
        const std::uint64_t prom = prominence(hist, p);
        if (prom >= threshold) {
            peaks[kept++] = {p, prom};
        }
    }
    return space_out(peaks, kept, min_distance);
}

std::vector<std::uint8_t> detect(const ChannelHistogram& hist, std::uint64_t window_radius,
                                 std::uint64_t threshold, std::uint64_t min_distance) {
    const PeakList list = detect_peaks(hist, window_radius, threshold, min_distance);
    return {list.positions.begin(), list.positions.begin() + static_cast<std::ptrdiff_t>(list.count)};
}

}  // namespace varnelle::peaks
