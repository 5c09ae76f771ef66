/*
 * Takes an image's pixel buffer from malloc and gives it back through the deleter's matching free.
 */
#include "levels/packed_image.hpp"

#include <cstdlib>
#include <new>

namespace varnelle {

PackedImage::PackedImage(std::size_t size) : data_(nullptr, Release{size}), size_(size) {
    if (size == 0) {
        return;  // an empty image owns no memory
    }
    // The bytes start uninitialised, so callers must write them before reading.
    void* p = std::malloc(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    data_.reset(static_cast<std::uint8_t*>(p));
}

void PackedImage::Release::operator()(std::uint8_t* p) const noexcept { std::free(p); }

}  // namespace varnelle
