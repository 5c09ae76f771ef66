// What the processor the process runs on can do, asked once.
#pragma once

namespace varnelle::detail {

// True when this processor runs AVX2 code (x86-64 builds with GCC or Clang; false elsewhere).
bool cpu_has_avx2() noexcept;

}  // namespace varnelle::detail
