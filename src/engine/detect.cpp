#include <algorithm>
#include <cstddef>
#include <utility>

#include "engine/peaks.hpp"

namespace varnelle::peaks {

namespace {

constexpr std::size_t kLast = 255;

struct Peak {
    std::size_t position;
    std::uint64_t prominence;
};

// True when no bin of [lo, hi] outside the plateau [s, e] is higher than its value.
bool plateau_is_local_max(const ChannelHistogram& hist, std::size_t s, std::size_t e,
                          std::size_t radius) {
    const std::uint64_t v = hist[s];
    const std::size_t lo = s >= radius ? s - radius : 0;
    const std::size_t hi = radius <= kLast - e ? e + radius : kLast;
    for (std::size_t i = lo; i < s; ++i) {
        if (hist[i] > v) {
            return false;
        }
    }
    for (std::size_t i = e + 1; i <= hi; ++i) {
        if (hist[i] > v) {
            return false;
        }
    }
    return true;
}

// Left-middle bins of the locally maximal plateaus, ascending; a flat histogram has none.
std::vector<std::size_t> find_candidates(const ChannelHistogram& hist, std::size_t radius) {
    std::vector<std::size_t> candidates;
    candidates.reserve(32);
    std::size_t s = 0;
    while (s <= kLast) {
        std::size_t e = s;
        while (e < kLast && hist[e + 1] == hist[s]) {
            ++e;
        }
        const bool whole = s == 0 && e == kLast;
        if (!whole && plateau_is_local_max(hist, s, e, radius)) {
            candidates.push_back((s + e) / 2);
        }
        s = e + 1;
    }
    return candidates;
}

// Height above the higher side minimum (to the first higher bin); edge bins use their inner side.
std::uint64_t prominence(const ChannelHistogram& hist, std::size_t p) {
    const std::uint64_t v = hist[p];
    std::uint64_t left = v;
    for (std::size_t i = p; i-- > 0;) {
        left = std::min(left, hist[i]);
        if (hist[i] > v) {
            break;
        }
    }
    std::uint64_t right = v;
    for (std::size_t j = p + 1; j <= kLast; ++j) {
        right = std::min(right, hist[j]);
        if (hist[j] > v) {
            break;
        }
    }
    const std::uint64_t base = p == 0 ? right : (p == kLast ? left : std::max(left, right));
    return v - base;
}

// By falling prominence (ties: lower first), keeps peaks `min_distance` from all kept ones.
std::vector<std::uint8_t> space_out(std::vector<Peak> peaks, std::uint64_t min_distance) {
    // Insertion sort, stable, on a few dozen peaks at most: std::stable_sort would take a
    // scratch buffer from the heap on every call.
    for (std::size_t i = 1; i < peaks.size(); ++i) {
        const Peak peak = peaks[i];
        std::size_t j = i;
        for (; j > 0 && peaks[j - 1].prominence < peak.prominence; --j) {
            peaks[j] = peaks[j - 1];
        }
        peaks[j] = peak;
    }
    std::vector<std::uint8_t> accepted;
    for (const Peak& peak : peaks) {
        const bool clear = std::all_of(accepted.begin(), accepted.end(), [&](std::uint8_t q) {
            const std::size_t distance = peak.position > q ? peak.position - q : q - peak.position;
            return distance >= min_distance;
        });
        if (clear) {
            accepted.push_back(static_cast<std::uint8_t>(peak.position));
        }
    }
    std::sort(accepted.begin(), accepted.end());
    return accepted;
}

}  // namespace

std::vector<std::uint8_t> detect(const ChannelHistogram& hist, std::uint64_t window_radius,
                                 std::uint64_t threshold, std::uint64_t min_distance) {
    // Any radius from 255 on already spans the whole histogram.
    const std::size_t radius = window_radius < kLast ? static_cast<std::size_t>(window_radius) : kLast;
    std::vector<Peak> peaks;
    for (const std::size_t p : find_candidates(hist, radius)) {
        const std::uint64_t prom = prominence(hist, p);
        if (prom >= threshold) {
            peaks.push_back({p, prom});
        }
    }
    return space_out(std::move(peaks), min_distance);
}

}  // namespace varnelle::peaks
