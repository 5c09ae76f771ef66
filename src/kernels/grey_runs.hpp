// Detection of runs of exactly grey pixels (R = G = B), shared by counting and remap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnelle::detail {

// Pixels per run: 96 bytes, six 16-byte vectors, a multiple of every sub-histogram count.
inline constexpr std::size_t kRunPixels = 32;
inline constexpr std::size_t kRunBytes = kRunPixels * 3;

#if defined(__GNUC__)
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

inline Bytes16 load16(const std::uint8_t* p) noexcept {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Byte j of a run must equal byte j + 1 unless j is the last byte of a pixel (j mod 3 == 2).
// The pattern of a vector at offset 16 * i depends on i mod 3.
inline constexpr Bytes16 kPairMask[3] = {
    {0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF},
    {0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF},
    {0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0},
};

// True when all 32 pixels at `p` are exactly grey. Reads 97 bytes: p[96] must be readable
// (its value plays no part).
inline bool run_is_grey(const std::uint8_t* p) noexcept {
    Bytes16 diff{};
    for (std::size_t i = 0; i < 6; ++i) {
        diff |= (load16(p + 16 * i) ^ load16(p + 16 * i + 1)) & kPairMask[i % 3];
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &diff, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}
#else
inline bool run_is_grey(const std::uint8_t* p) noexcept {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kRunBytes; i += 3) {
        diff |= static_cast<std::uint8_t>((p[i] ^ p[i + 1]) | (p[i] ^ p[i + 2]));
    }
    return diff == 0;
}
#endif

// Decides run by run whether to test for greyness. Both paths give the same result for a
// grey run, so the test is only a shortcut: after a run that is not grey the next few are
// taken as colour untested, which spares colour images most of the tests.
class GreyRunFilter {
public:
    // True when the run at `p` is exactly grey and was tested (see run_is_grey for `p`).
    bool grey(const std::uint8_t* p) noexcept {
        if (untested_ > 0) {
            --untested_;
            return false;
        }
        if (run_is_grey(p)) {
            return true;
        }
        untested_ = kUntestedAfterColour;
        return false;
    }

private:
    static constexpr unsigned kUntestedAfterColour = 7;
    unsigned untested_ = 0;
};

}  // namespace varnelle::detail
