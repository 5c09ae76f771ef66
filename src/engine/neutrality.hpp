// The two numeric rules of the level-fix decision: peak threshold and mass neutrality.
#pragma once

#include <array>
#include <cstdint>

namespace varnelle {

// Truncates toward zero; NaN and negatives give 0, values >= 2^64 give 2^64 - 1.
std::uint64_t saturate_to_u64(double value) noexcept;

// Absolute prominence threshold: saturate(min_prominence * pixels / 100), at least 1.
std::uint64_t prominence_threshold(double min_prominence, std::uint64_t pixels) noexcept;

// |mass - mean| / mean for red, green, blue, as is_neutral compares them (all 0 for no mass).
using MassDeviations = std::array<double, 3>;
MassDeviations mass_deviations(std::uint64_t red, std::uint64_t green, std::uint64_t blue) noexcept;

// True when every mass deviates from the mean of the three by strictly less than `percentage`.
bool is_neutral(std::uint64_t red, std::uint64_t green, std::uint64_t blue, double percentage) noexcept;

}  // namespace varnelle
