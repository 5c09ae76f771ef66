#include "base/packed_image.hpp"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace varnelle {

namespace {

// AddressSanitizer watches only what malloc hands out: its builds take every buffer from there.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
// A large buffer is mapped on its own, 2 MiB aligned, and advised for transparent huge
// pages: the first write to each page then faults 2 MiB at a time instead of 4 KiB, which
// makes a fresh image buffer several times cheaper to fill. Below 4 MiB malloc is as good.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapFrom = std::size_t{4} << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// Maps `size` bytes rounded up to whole huge pages, starting on a huge-page boundary.
void* map_huge(std::size_t size) noexcept {
    const std::size_t length = round_up(size, kHugePage);
    if (length < size || length + kHugePage < length) {
        return nullptr;  // would wrap
    }
    // Over-map by one huge page and trim both ends to the aligned span.
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    auto* base = static_cast<char*>(raw);
    const std::size_t address = reinterpret_cast<std::size_t>(base);
    const std::size_t head = round_up(address, kHugePage) - address;
    if (head > 0) {
        munmap(base, head);
    }
    munmap(base + head + length, kHugePage - head);  // never empty: head < kHugePage
    void* aligned = base + head;
    madvise(aligned, length, MADV_HUGEPAGE);  // advice only: without it, normal pages
    return aligned;
}

bool is_mapped(std::size_t size) noexcept { return size >= kMapFrom; }

void unmap(void* p, std::size_t size) noexcept { munmap(p, round_up(size, kHugePage)); }
#else
constexpr bool is_mapped(std::size_t) noexcept { return false; }
void* map_huge(std::size_t) noexcept { return nullptr; }
void unmap(void*, std::size_t) noexcept {}
#endif

}  // namespace

PackedImage::PackedImage(std::size_t size) : data_(nullptr, Release{size}), size_(size) {
    if (size == 0) {
        return;  // an empty image owns no memory
    }
    void* p = is_mapped(size) ? map_huge(size) : std::malloc(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    data_.reset(static_cast<std::uint8_t*>(p));
}

// The size recorded at allocation tells how the buffer was obtained.
void PackedImage::Release::operator()(std::uint8_t* p) const noexcept {
    if (is_mapped(size)) {
        unmap(p, size);
    } else {
        std::free(p);
    }
}

}  // namespace varnelle
