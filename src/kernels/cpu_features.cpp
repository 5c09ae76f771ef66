/*
 * Probes for AVX2 on first call, then reuses the answer.
 */
#include "kernels/cpu_features.hpp"

namespace varnelle::detail {

bool cpu_has_avx2() noexcept {
#if defined(VARNELLE_AVX2_BUILD)
    static const bool has = [] {
        // Fills the data the next call reads, even before constructors run.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace varnelle::detail
