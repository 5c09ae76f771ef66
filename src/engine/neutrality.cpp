#include "engine/neutrality.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace varnelle {

std::uint64_t saturate_to_u64(double value) noexcept {
    constexpr double two_pow_64 = 18446744073709551616.0;
    if (!(value > 0.0)) {
        return 0;  // NaN, zero and negatives
    }
    if (value >= two_pow_64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

std::uint64_t prominence_threshold(double min_prominence, std::uint64_t pixels) noexcept {
    // Multiply first, then divide: the other order differs in the last bit.
    const double product = min_prominence * static_cast<double>(pixels);
    const std::uint64_t threshold = saturate_to_u64(product / 100.0);
    return threshold == 0 ? 1 : threshold;
}

namespace {

// The sum is formed exactly in integers and converted once.
double mean_mass(std::uint64_t red, std::uint64_t green, std::uint64_t blue) noexcept {
    return static_cast<double>(red + green + blue) / 3.0;
}

double deviation_from(std::uint64_t mass, double mean) noexcept {
    return std::fabs(static_cast<double>(mass) - mean) / mean;
}

}  // namespace

MassDeviations mass_deviations(std::uint64_t red, std::uint64_t green, std::uint64_t blue) noexcept {
    const double mean = mean_mass(red, green, blue);
    if (mean == 0.0) {
        return {0.0, 0.0, 0.0};
    }
    return {deviation_from(red, mean), deviation_from(green, mean), deviation_from(blue, mean)};
}

bool is_neutral(std::uint64_t red, std::uint64_t green, std::uint64_t blue, double percentage) noexcept {
    const double mean = mean_mass(red, green, blue);
    if (mean == 0.0) {
        return true;
    }
    for (const std::uint64_t mass : std::array{red, green, blue}) {
        const double deviation = deviation_from(mass, mean);
        if (!(deviation < percentage)) {
            return false;  // strict: equal to `percentage` fails, and so does NaN
        }
    }
    return true;
}

}  // namespace varnelle
