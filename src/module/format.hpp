// Text forms used in the module's error messages.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace varnelle {

// Shortest round-trip decimal of `value`, never in exponent notation ("-1", "-2.5",
// "0.0000001", -1e300 as "-1" and 300 zeros); NaN as "NaN", infinities as "inf" and "-inf".
inline std::string format_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // The shortest digits come from the scientific form ("-d.ddde+XX"); they are then
    // laid out positionally. Fixed-format to_chars would print the exact binary value
    // of large integers instead of the shortest digits.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    std::string out = std::signbit(value) ? "-" : "";
    const int count = static_cast<int>(digits.size());
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

}  // namespace varnelle
