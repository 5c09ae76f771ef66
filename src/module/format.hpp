// Text forms used in the module's error messages.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace varnelle {

namespace format_detail {

// A decimal number: mantissa x 10^exponent.
struct Decimal {
    std::uint64_t mantissa;
    int exponent;
};

// The double nearest to `d`, as the C library reads it. The text has no decimal point,
// so the reading does not depend on the locale.
inline double nearest_double(Decimal d) {
    char text[48];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(d.mantissa), d.exponent);
    return std::strtod(text, nullptr);
}

// `value` (finite, > 0) correctly rounded to `precision` significant digits.
inline Decimal rounded(double value, int precision) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", precision - 1, value);
    // "d.ddde+XX", with the locale's decimal point (skipped: only digits are kept).
    Decimal d{0, 0};
    const char* c = text;
    for (; *c != '\0' && *c != 'e'; ++c) {
        if (*c >= '0' && *c <= '9') {
            d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(*c - '0');
        }
    }
    const int scientific = *c == 'e' ? static_cast<int>(std::strtol(c + 1, nullptr, 10)) : 0;
    d.exponent = scientific - (precision - 1);
    return d;
}

// The shortest decimal that reads back as `value` (finite, > 0); of two such, the
// nearer one. Digits as Python's repr gives them, found without std::to_chars
// (whose double overload needs a newer libstdc++ than the wheel may assume).
inline Decimal shortest(double value) {
    std::uint64_t low = 1;  // 10^(precision - 1)
    for (int precision = 1; precision < 17; ++precision, low *= 10) {
        const Decimal nearest = rounded(value, precision);
        const double back = nearest_double(nearest);
        if (back == value) {
            return nearest;
        }
        // The rounding interval may still hold the neighbour on the other side of
        // `value` (it is lopsided at powers of two).
        Decimal other = nearest;
        if (back > value) {
            if (--other.mantissa < low) {
                other.mantissa = low * 10 - 1;
                --other.exponent;
            }
        } else if (++other.mantissa == low * 10) {
            other.mantissa = low;
            ++other.exponent;
        }
        if (nearest_double(other) == value) {
            return other;
        }
    }
    // Seventeen significant digits always read back.
    return rounded(value, 17);
}

}  // namespace format_detail

// Shortest round-trip decimal of `value`, never in exponent notation ("-1", "-2.5",
// "0.0000001", -1e300 as "-1" and 300 zeros); NaN as "NaN", infinities as "inf" and "-inf".
inline std::string format_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    std::string digits = "0";
    int exponent = 0;  // of the first digit
    if (value != 0.0) {
        const format_detail::Decimal d = format_detail::shortest(std::fabs(value));
        digits = std::to_string(d.mantissa);
        const std::size_t last = digits.find_last_not_of('0');
        const int trailing = static_cast<int>(digits.size() - 1 - last);
        digits.erase(last + 1);
        exponent = d.exponent + trailing + static_cast<int>(digits.size()) - 1;
    }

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
