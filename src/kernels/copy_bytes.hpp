// A byte copy that avoids the slow case of the C library's memcpy on some processors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnelle {

// Copies `size` bytes from `in` to `out` (the two may not overlap), as memcpy does.
void copy_bytes(std::uint8_t* out, const std::uint8_t* in, std::size_t size) noexcept;

}  // namespace varnelle
