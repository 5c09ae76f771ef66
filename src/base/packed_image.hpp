// The call's private pixel buffer: H x W x 3 bytes in row-major RGB order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace varnelle {

class PackedImage {
public:
    PackedImage() noexcept = default;
    // Allocates `size` uninitialised bytes; throws std::bad_alloc on failure.
    explicit PackedImage(std::size_t size);

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::span<std::uint8_t> bytes() noexcept { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

private:
    struct Release {
        std::size_t size;
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Release> data_{nullptr, Release{0}};
    std::size_t size_ = 0;
};

}  // namespace varnelle
