// fix_levels on the worker pool: the copy from the caller's array, the count and the remap
// split into pieces that the calling thread and the idle workers take in turn.
#pragma once

#include <cstddef>

#include "base/packed_image.hpp"
#include "base/types.hpp"
#include "kernels/copy.hpp"
#include "kernels/histogram.hpp"
#include "kernels/pool.hpp"

namespace varnelle {

// Copy and count pieces: 2 MiB, so that each worker faults in whole huge pages of the buffer.
inline constexpr std::size_t kCopyPieceBytes = std::size_t{2} << 20;
// Remap pieces, taken in turn: small, so that threads that start late or are held up
// still finish close together (the tables are built once per image, not per piece).
inline constexpr std::size_t kRemapPiecePixels = std::size_t{1} << 18;
inline constexpr std::size_t kDefaultRemapPieces = 0;  // stands for kRemapPiecePixels

// Copies `source` into `image` (of H x W x 3 bytes) and returns the raw channel counts
// of the copy, the same as count_channels gives.
ChannelCounts copy_and_count(PackedImage& image, const StridedPixels& source, WorkerPool& pool, unsigned threads,
                             std::size_t piece_bytes = kCopyPieceBytes);

// remap_to_grey over `image` in pieces of `piece_pixels`.
void remap_parallel(PackedImage& image, const ChannelPoints& black, const ChannelPoints& white, WorkerPool& pool,
                    unsigned threads, std::size_t piece_pixels = kDefaultRemapPieces);

// Copies `source` into `image` (of H x W x 3 bytes) and fixes it as fix_levels does, with
// the same result to the bit, using up to `threads` participants of `pool` (the calling
// thread included). The piece sizes are for the tests; every size gives the same result.
void fix_levels_parallel(PackedImage& image, const StridedPixels& source, LevelFixParams params,
                         WorkerPool& pool, unsigned threads, std::size_t copy_piece_bytes = kCopyPieceBytes,
                         std::size_t remap_piece_pixels = kDefaultRemapPieces);

}  // namespace varnelle
