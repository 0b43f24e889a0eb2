// Fixed-point formatting with the host's digits, signs and NaN rules.
#include "report/number_format.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "report/utf.hpp"

namespace tarnwick::report {

namespace {

struct FormatTraits {
    std::string_view spec;
    int precision;
    std::uint64_t scale;  // 10 ** precision
    bool explicit_plus;
};

FormatTraits traits_of(FixedFormat format) noexcept {
    switch (format) {
        case FixedFormat::TwoDecimals:
            return {".2f", 2, 100, false};
        case FixedFormat::OneDecimal:
            return {".1f", 1, 10, false};
        case FixedFormat::SignedOneDecimal:
            return {"+.1f", 1, 10, true};
    }
    return {".2f", 2, 100, false};
}

// DBL_MAX has 309 integer digits; add sign, point and the widest precision with room to spare.
constexpr std::size_t kMaxFixedChars = 400;

// Below this magnitude |value| * 10**precision, rounded, fits 64 bits with room.
constexpr double kScaledLimit = 1e15;

// |value| * scale rounded to an integer, ties to even, from the exact binary
// value: value = m * 2**e with m < 2**53, so m * scale < 2**60 is exact, and
// the shift by -e is rounded by looking at the bits it drops.
std::uint64_t scaled_magnitude(double value, std::uint64_t scale) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t mantissa = biased_exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int exponent = biased_exponent == 0 ? -1074 : biased_exponent - 1075;
    const std::uint64_t product = mantissa * scale;
    if (exponent >= 0) {
        return product << exponent;  // below the limit: no overflow
    }
    const int shift = -exponent;
    if (shift >= 64) {
        return 0;  // the product is below 2**60, less than half of 2**shift
    }
    std::uint64_t quotient = product >> shift;
    const std::uint64_t dropped = product & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (dropped > half || (dropped == half && (quotient & 1) == 1)) {
        ++quotient;
    }
    return quotient;
}

// Writes "[sign]digits.fraction" for a finite value below the limit.
template <typename Char>
Char* write_scaled(Char* first, double value, const FormatTraits& traits) {
    if (traits.explicit_plus && !std::signbit(value)) {
        *first++ = '+';
    }
    if (std::signbit(value)) {
        *first++ = '-';  // -0.0 and negatives that round to zero keep their sign
    }
    std::uint64_t scaled = scaled_magnitude(value, traits.scale);
    Char digits[24];
    Char* digit = digits + sizeof digits / sizeof digits[0];
    // At least one digit before the point.
    for (int written = 0; written <= traits.precision || scaled != 0; ++written) {
        *--digit = static_cast<Char>('0' + scaled % 10);
        scaled /= 10;
    }
    Char* const end = digits + sizeof digits / sizeof digits[0];
    first = std::copy(digit, end - traits.precision, first);
    *first++ = '.';
    return std::copy(end - traits.precision, end, first);
}

// Writes the text of `value` with the general algorithm; returns the end.
char* write_general(char* first, double value, const FormatTraits& traits) {
    // The host never prints a sign on NaN except the explicit "+", whatever the sign bit.
    if (std::isnan(value)) {
        if (traits.explicit_plus) {
            *first++ = '+';
        }
        return std::copy_n("nan", 3, first);
    }
    if (traits.explicit_plus && !std::signbit(value)) {
        *first++ = '+';
    }
    if (std::isinf(value)) {
        if (std::signbit(value)) {
            *first++ = '-';
        }
        return std::copy_n("inf", 3, first);
    }
    // to_chars keeps the sign of -0.0 and of negatives that round to zero, as the host does.
    const auto [end, error] =
        std::to_chars(first, first + kMaxFixedChars - 1, value, std::chars_format::fixed, traits.precision);
    if (error != std::errc{}) {
        throw std::length_error("fixed-point text exceeds its buffer");
    }
    return end;
}

template <typename Char>
void append_fixed_to(std::basic_string<Char>& out, double value, FixedFormat format) {
    const FormatTraits traits = traits_of(format);
    if (std::fabs(value) < kScaledLimit) {
        Char buffer[32];
        out.append(buffer, write_scaled(buffer, value, traits));
        return;
    }
    char buffer[kMaxFixedChars];
    const char* const end = write_general(buffer, value, traits);
    append_widened(out, static_cast<const char*>(buffer), end);
}

}  // namespace

std::string_view format_spec(FixedFormat format) noexcept { return traits_of(format).spec; }

void append_fixed(std::string& out, double value, FixedFormat format) { append_fixed_to(out, value, format); }

void append_fixed(std::u32string& out, double value, FixedFormat format) { append_fixed_to(out, value, format); }

void append_integer(std::u32string& out, long long value) {
    char digits[24];  // the 19 digits and sign of the widest long long fit
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append_widened(out, static_cast<const char*>(digits), end);
}

}  // namespace tarnwick::report
