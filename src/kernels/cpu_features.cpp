#include "kernels/cpu_features.hpp"

namespace varnelle::detail {

bool cpu_has_avx2() noexcept {
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace varnelle::detail
