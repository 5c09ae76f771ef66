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

void add_up(const std::vector<HistogramSet>& partial, ChannelCounts& counts) noexcept {
    for (const HistogramSet& part : partial) {
        for (std::size_t c = 0; c < part.size(); ++c) {
            for (std::size_t v = 0; v < part[c].size(); ++v) {
                counts.histograms[c][v] += part[c][v];
            }
        }
    }
}

unsigned participants_for(std::size_t pieces, unsigned threads) noexcept {
    return static_cast<unsigned>(std::min<std::size_t>(pieces, threads < 1 ? 1 : threads));
}

}  // namespace

ChannelCounts copy_and_count(PackedImage& image, const StridedPixels& source, WorkerPool& pool, unsigned threads,
                             std::size_t piece_bytes) {
    const std::size_t size = image.size();
    std::uint8_t* const data = image.data();
    ChannelCounts counts{};
    counts.pixels = size / 3;
    if (size == 0) {
        return counts;
    }
    piece_bytes = std::max<std::size_t>(piece_bytes, 1);
    // Each participant counts the whole pixels of the pieces it copied, while they are
    // still in its cache, into its own tables. A pixel that straddles two pieces is counted
    // afterwards.
    const std::size_t pieces = (size + piece_bytes - 1) / piece_bytes;
    const unsigned participants = participants_for(pieces, threads);
    std::vector<HistogramSet> partial(participants, HistogramSet{});
    std::atomic<std::size_t> next{0};
    auto copy_and_count_pieces = [&](unsigned slot) noexcept {
        // A thread runs one job at a time, and each job leaves its counter flushed (all
        // zero): its half-megabyte of tables is allocated once per thread, not per call.
        static thread_local ChannelCounter counter;
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const std::size_t begin = k * piece_bytes;
            const std::size_t end = std::min(size, begin + piece_bytes);
            copy_packed_range(source, data, begin, end);
            const std::size_t first = round_up3(begin);
            const std::size_t last = end / 3 * 3;
            if (last > first) {
                counter.add(data + first, last - first);
            }
        }
        // Each folds its own tables (half a megabyte of pair counts) while they are
        // in its cache; the caller then adds up small histograms.
        counter.flush_into(partial[slot]);
    };
    pool.run(participants - 1, copy_and_count_pieces);

    add_up(partial, counts);
    std::size_t straddler = size;  // none yet; a pixel may hold two boundaries of tiny pieces
    for (std::size_t k = 1; k < pieces; ++k) {
        const std::size_t boundary = k * piece_bytes;
        const std::size_t pixel = boundary / 3 * 3;
        if (boundary % 3 != 0 && pixel + 3 <= size && pixel != straddler) {
            const std::uint8_t* p = data + pixel;
            ++counts.histograms[0][p[0]];
            ++counts.histograms[1][p[1]];
            ++counts.histograms[2][p[2]];
            straddler = pixel;
        }
    }
    return counts;
}

void remap_parallel(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white, WorkerPool& pool,
                    unsigned threads, std::size_t piece_pixels) {
    // Each pixel is rewritten from its own three bytes, so the pieces are independent.
    std::uint8_t* const data = image.data();
    const std::size_t pixels = image.size() / 3;
    if (pixels == 0) {
        return;
    }
    if (piece_pixels == kDefaultRemapPieces) {
        piece_pixels = kRemapPiecePixels;
    }
    const GreyRemap tables(black, white, pixels);
    const std::size_t pieces = (pixels + piece_pixels - 1) / piece_pixels;
    std::atomic<std::size_t> next{0};
    auto remap = [&](unsigned /*slot*/) noexcept {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const std::size_t first = k * piece_pixels;
            const std::size_t count = std::min(pixels - first, piece_pixels);
            tables.apply(data + first * 3, count * 3);
        }
    };
    pool.run(participants_for(pieces, threads) - 1, remap);
}

void fix_levels_parallel(PackedImage& image, const StridedPixels& source, LevelFixParams params,
                         WorkerPool& pool, unsigned threads, std::size_t copy_piece_bytes,
                         std::size_t remap_piece_pixels) {
    const LevelAnalysis analysis =
        analyse_counts(copy_and_count(image, source, pool, threads, copy_piece_bytes), params);
    if (analysis.verdict == Verdict::remap) {
        remap_parallel(image, analysis.black, analysis.white, pool, threads, remap_piece_pixels);
    }
}

}  // namespace varnelle
