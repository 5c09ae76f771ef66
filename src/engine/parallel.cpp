#include "engine/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/analysis.hpp"
#include "kernels/histogram.hpp"
#include "kernels/remap.hpp"

namespace varnelle {

namespace {

constexpr std::size_t round_up3(std::size_t n) noexcept { return (n + 2) / 3 * 3; }

unsigned participants_for(std::size_t pieces, unsigned threads) noexcept {
    return static_cast<unsigned>(std::min<std::size_t>(pieces, threads < 1 ? 1 : threads));
}

}  // namespace

void fix_levels_parallel(PackedImage& image, const StridedPixels& source, LevelFixParams params,
                         WorkerPool& pool, unsigned threads, std::size_t copy_piece_bytes,
                         std::size_t remap_piece_pixels) {
    const std::size_t size = image.size();
    std::uint8_t* const data = image.data();
    if (size == 0) {
        return;
    }
    copy_piece_bytes = std::max<std::size_t>(copy_piece_bytes, 1);
    remap_piece_pixels = std::max<std::size_t>(remap_piece_pixels, 1);

    // Copy and count, piece by piece: each participant counts the whole pixels of the
    // pieces it copied, while they are still in its cache, into its own tables. A pixel
    // that straddles two pieces is counted afterwards.
    const std::size_t copy_pieces = (size + copy_piece_bytes - 1) / copy_piece_bytes;
    const unsigned copiers = participants_for(copy_pieces, threads);
    std::vector<ChannelCounter> counters(copiers);
    std::atomic<std::size_t> next{0};
    auto copy_and_count = [&](unsigned slot) noexcept {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < copy_pieces;) {
            const std::size_t begin = k * copy_piece_bytes;
            const std::size_t end = std::min(size, begin + copy_piece_bytes);
            copy_packed_range(source, data, begin, end);
            const std::size_t first = round_up3(begin);
            const std::size_t last = end / 3 * 3;
            if (last > first) {
                counters[slot].add(data + first, last - first);
            }
        }
    };
    pool.run(copiers - 1, copy_and_count);

    ChannelCounts counts{};
    counts.pixels = size / 3;
    for (ChannelCounter& counter : counters) {
        counter.flush_into(counts.histograms);
    }
    std::size_t straddler = size;  // none yet; a pixel may hold two boundaries of tiny pieces
    for (std::size_t k = 1; k < copy_pieces; ++k) {
        const std::size_t boundary = k * copy_piece_bytes;
        const std::size_t pixel = boundary / 3 * 3;
        if (boundary % 3 != 0 && pixel + 3 <= size && pixel != straddler) {
            const std::uint8_t* p = data + pixel;
            ++counts.histograms[0][p[0]];
            ++counts.histograms[1][p[1]];
            ++counts.histograms[2][p[2]];
            straddler = pixel;
        }
    }
    counters.clear();

    const LevelAnalysis analysis = analyse_counts(counts, params);
    if (analysis.verdict != Verdict::remap) {
        return;
    }

    // The remap: each pixel is rewritten from its own three bytes, so pieces are independent.
    const std::size_t pixels = size / 3;
    const std::size_t remap_pieces = (pixels + remap_piece_pixels - 1) / remap_piece_pixels;
    next.store(0, std::memory_order_relaxed);
    auto remap = [&](unsigned /*slot*/) noexcept {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < remap_pieces;) {
            const std::size_t first = k * remap_piece_pixels;
            const std::size_t count = std::min(pixels - first, remap_piece_pixels);
            remap_to_grey(data + first * 3, count * 3, analysis.black, analysis.white);
        }
    };
    pool.run(participants_for(remap_pieces, threads) - 1, remap);
}

}  // namespace varnelle
