// Text forms used in the module's error messages.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace varnelle {

// Shortest round-trip decimal of `value`, never in exponent notation ("-1", "-2.5",
// "0.0000001"); NaN as "NaN", infinities as "inf" and "-inf".
inline std::string format_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // Fixed notation of the largest double needs 309 digits, of the smallest
    // subnormal 2 + 323 + 17 characters; 400 leaves room for the sign.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace varnelle
