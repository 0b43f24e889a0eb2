// Fixed-point formatting via std::to_chars, with the sign and NaN rules of the host.
#include "report/number_format.hpp"

#include "report/utf.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tarnwick::report {

namespace {

struct FormatTraits {
    std::string_view spec;
    int precision;
    bool explicit_plus;
};

FormatTraits traits_of(FixedFormat format) noexcept {
    switch (format) {
    case FixedFormat::TwoDecimals:
        return {".2f", 2, false};
    case FixedFormat::OneDecimal:
        return {".1f", 1, false};
    case FixedFormat::SignedOneDecimal:
        return {"+.1f", 1, true};
    }
    return {".2f", 2, false};
}

// DBL_MAX has 309 integer digits; add sign, point and the widest precision with room to spare.
constexpr std::size_t kMaxFixedChars = 400;

}  // namespace

std::string_view format_spec(FixedFormat format) noexcept {
    return traits_of(format).spec;
}

namespace {

// Below this magnitude |value| * 100 fits an unsigned 64-bit integer.
constexpr double kScaledLimit = 1e15;

// The common case without the general algorithm: |value| * 10**precision is
// exact in the 64-bit significand of an x87 long double (53 bits times at
// most 7 more), so rounding it to an integer, ties to even, gives the digits
// of the exact decimal expansion.
// Returns null where that does not hold.
char* write_fixed_exactly_scaled(char* first, double value, int precision) {
    if constexpr (std::numeric_limits<long double>::digits < 64) {
        return nullptr;
    }
    if (!(std::fabs(value) < kScaledLimit) || (precision != 1 && precision != 2)) {
        return nullptr;
    }
    const unsigned long long divisor = precision == 2 ? 100 : 10;
    const long double exact = std::fabs(static_cast<long double>(value)) * static_cast<long double>(divisor);
    auto scaled = static_cast<unsigned long long>(exact);  // truncates
    const long double remainder = exact - static_cast<long double>(scaled);  // exact too
    if (remainder > 0.5L || (remainder == 0.5L && scaled % 2 == 1)) {
        ++scaled;
    }
    if (std::signbit(value)) {
        *first++ = '-';  // -0.0 and negatives that round to zero keep their sign
    }
    // The digits of the scaled integer, padded to one digit before the point.
    char digits[24];
    const int count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, scaled).ptr - digits);
    const int padding = count <= precision ? precision + 1 - count : 0;
    std::copy_backward(digits, digits + count, digits + count + padding);
    std::fill_n(digits, padding, '0');
    const char* const point = digits + count + padding - precision;
    first = std::copy(static_cast<const char*>(digits), point, first);
    *first++ = '.';
    return std::copy(point, point + precision, first);
}

// Writes the text of `value` from `first`; returns the end.
char* write_fixed(char* first, double value, FixedFormat format) {
    const FormatTraits traits = traits_of(format);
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
    if (char* end = write_fixed_exactly_scaled(first, value, traits.precision)) {
        return end;
    }
    // to_chars keeps the sign of -0.0 and of negatives that round to zero, as the host does.
    const auto [end, error] =
        std::to_chars(first, first + kMaxFixedChars - 1, value, std::chars_format::fixed, traits.precision);
    if (error != std::errc{}) {
        throw std::length_error("fixed-point text exceeds its buffer");
    }
    return end;
}

}  // namespace

void append_fixed(std::string& out, double value, FixedFormat format) {
    char buffer[kMaxFixedChars];
    out.append(buffer, write_fixed(buffer, value, format));
}

void append_fixed(std::u32string& out, double value, FixedFormat format) {
    char buffer[kMaxFixedChars];
    append_widened(out, static_cast<const char*>(buffer), static_cast<const char*>(write_fixed(buffer, value, format)));
}

}  // namespace tarnwick::report
