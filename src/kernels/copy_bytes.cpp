// glibc copies from a few KiB to about half a MiB with `rep movsb`, which on AMD Zen 3
// runs 9 to 25 times slower when the destination lies 1 to 31 bytes past the source,
// modulo 4 KiB (12 KiB: 6 us instead of 0.3). A result allocated right after an input
// whose size is a multiple of 4 KiB, such as a 64 x 64 image, is just that case, since
// malloc's chunk header is 16 bytes. A loop of 64-byte moves has no slow case, and is
// as fast as memcpy elsewhere; it is used only in that window.
#include "kernels/copy_bytes.hpp"

#include <cstring>

namespace varnelle {

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kJustAhead = 64;  // 1 to 31 measured; a margin for wider lines
constexpr std::size_t kRepMovsbFrom = 2048;  // smaller copies are vector moves in glibc

bool just_ahead(const std::uint8_t* out, const std::uint8_t* in) noexcept {
    const std::uintptr_t ahead = (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(in)) % kPage;
    return ahead != 0 && ahead < kJustAhead;
}

void copy_in_blocks(std::uint8_t* out, const std::uint8_t* in, std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        // Copies of a fixed 16 bytes: one vector load and store each.
        for (std::size_t k = 0; k < 64; k += 16) {
            std::memcpy(out + i + k, in + i + k, 16);
        }
    }
    std::memcpy(out + i, in + i, size - i);  // under 64 bytes: no `rep movsb`
}

}  // namespace

void copy_bytes(std::uint8_t* out, const std::uint8_t* in, std::size_t size) noexcept {
    if (size >= kRepMovsbFrom && just_ahead(out, in)) {
        copy_in_blocks(out, in, size);
        return;
    }
    std::memcpy(out, in, size);
}

}  // namespace varnelle
