/*
 * Reads the text once, left to right, gathering the significant digits into one integer and the
 * point and exponent into one power of ten. A single division or multiplication then joins the
 * two. Each part of the grammar returns nothing as soon as it fails, so the arithmetic sees only
 * whole, bounded input.
 */
#include "scan/exact_decimal.hpp"

#include <cstdint>

namespace tarnwick::scan {
namespace {

constexpr std::uint64_t kExactBelow = std::uint64_t{1} << 53;
constexpr int kLargestExactPower = 22;
constexpr double kPowers[kLargestExactPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> exact_decimal(std::string_view text) {
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    at += negative ? 1 : 0;
    std::uint64_t digits = 0;
    int power = 0;
    bool any = false;
    // Leading zeros add nothing; any other digit past 19 could overflow the
    // integer, and is past 2**53 anyway.
    const auto add = [&](char c) {
        any = true;
        if (digits == 0 && c == '0') {
            return true;
        }
        // Checked before the digit goes in, so the integer stays below ten times 2**53 and cannot
        // wrap; the check after parsing catches a last digit that crossed the bound.
        if (digits >= kExactBelow) {
            return false;
        }
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        return true;
    };
    for (; at < text.size() && is_digit(text[at]); ++at) {
        if (!add(text[at])) {
            return std::nullopt;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    if (at < text.size() && text[at] == '.') {
        const std::size_t point = at;
        for (++at; at < text.size() && is_digit(text[at]); ++at) {
            if (!add(text[at])) {
                return std::nullopt;
            }
            // Zeros count here too: 0.05 gives digits 5 and power -2.
            --power;
        }
        if (at == point + 1) {
            return std::nullopt;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool below = at < text.size() && text[at] == '-';
        at += (at < text.size() && (text[at] == '-' || text[at] == '+')) ? 1 : 0;
        int exponent = 0;
        const std::size_t first = at;
        for (; at < text.size() && is_digit(text[at]); ++at) {
            // Stops before the int could overflow, leaving the exponent at most 10009.
            if (exponent > 1000) {
                return std::nullopt;
            }
            exponent = exponent * 10 + (text[at] - '0');
        }
        if (at == first) {
            return std::nullopt;
        }
        power += below ? -exponent : exponent;
    }
    if (at != text.size() || digits >= kExactBelow) {
        return std::nullopt;
    }
    double value = static_cast<double>(digits);
    // Zero skips the range check, so 0e400 is still 0.
    if (digits != 0) {
        if (power < -kLargestExactPower || power > kLargestExactPower) {
            return std::nullopt;
        }
        // Divides because negative powers of ten are not exact doubles: 12.50e1 is 1250 with power
        // -1, so 1250 / 10 = 125.
        value = power < 0 ? value / kPowers[-power] : value * kPowers[power];
    }
    // Negating the double, not the integer, keeps the sign of -0.0.
    return negative ? -value : value;
}

}  // namespace tarnwick::scan
