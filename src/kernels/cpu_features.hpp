// What the processor the process runs on can do, asked once.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
// This build may hold AVX2 code: functions compiled for it with VARNELLE_AVX2, run only
// where cpu_has_avx2() holds.
#define VARNELLE_AVX2_BUILD 1
#define VARNELLE_AVX2 __attribute__((target("avx2")))
#endif

namespace varnelle::detail {

// True when this processor runs AVX2 code (x86-64 builds with GCC or Clang; false elsewhere).
bool cpu_has_avx2() noexcept;

}  // namespace varnelle::detail
