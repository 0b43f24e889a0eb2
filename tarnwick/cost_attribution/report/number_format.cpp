// Fixed-point formatting with the host's digits, signs and NaN rules.
#include "report/number_format.hpp"

#include <algorithm>
#include <array>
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

constexpr FormatTraits kTwoDecimals{".2f", 2, 100, false};
constexpr FormatTraits kOneDecimal{".1f", 1, 10, false};
constexpr FormatTraits kSignedOneDecimal{"+.1f", 1, 10, true};

FormatTraits traits_of(FixedFormat format) noexcept {
    switch (format) {
        case FixedFormat::TwoDecimals:
            return kTwoDecimals;
        case FixedFormat::OneDecimal:
            return kOneDecimal;
        case FixedFormat::SignedOneDecimal:
            return kSignedOneDecimal;
    }
    return kTwoDecimals;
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

// "00" to "99", two digits at a time.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int value = 0; value < 100; ++value) {
        pairs[2 * value] = static_cast<char>('0' + value / 10);
        pairs[2 * value + 1] = static_cast<char>('0' + value % 10);
    }
    return pairs;
}();

// Writes "[sign]digits.fraction" for a finite value below the limit. The
// digits are written in place from the last one back, the integer part two
// at a time: this runs for every number of every report.
template <typename Char>
inline __attribute__((always_inline)) Char* write_scaled(Char* first, double value, const FormatTraits& traits) {
    if (traits.explicit_plus && !std::signbit(value)) {
        *first++ = '+';
    }
    if (std::signbit(value)) {
        *first++ = '-';  // -0.0 and negatives that round to zero keep their sign
    }
    const std::uint64_t scaled = scaled_magnitude(value, traits.scale);
    std::uint64_t integer = scaled / traits.scale;
    std::uint64_t fraction = scaled % traits.scale;
    // At least one digit before the point.
    int integer_digits = 1;
    for (std::uint64_t power = 10; integer_digits < 19 && integer >= power; power *= 10) {
        ++integer_digits;
    }
    Char* const end = first + integer_digits + 1 + traits.precision;
    Char* digit = end;
    for (int written = 0; written < traits.precision; ++written) {
        *--digit = static_cast<Char>('0' + fraction % 10);
        fraction /= 10;
    }
    *--digit = '.';
    while (integer >= 100) {
        const std::size_t pair = 2 * static_cast<std::size_t>(integer % 100);
        integer /= 100;
        *--digit = static_cast<Char>(kDigitPairs[pair + 1]);
        *--digit = static_cast<Char>(kDigitPairs[pair]);
    }
    if (integer >= 10) {
        *--digit = static_cast<Char>(kDigitPairs[2 * integer + 1]);
        *--digit = static_cast<Char>(kDigitPairs[2 * integer]);
    } else {
        *--digit = static_cast<Char>('0' + integer);
    }
    return end;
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
        Char buffer[kShortFixedChars];
        const Char* const end = write_scaled(buffer, value, traits);
        append_widened(out, static_cast<const Char*>(buffer), end);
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

char32_t* write_short_fixed(char32_t* first, double value, FixedFormat format) noexcept {
    // NaN fails the comparison too.
    if (!(std::fabs(value) < kScaledLimit)) [[unlikely]] {
        return nullptr;
    }
    // Each format's own copy, so that its scale and precision are constants.
    switch (format) {
        case FixedFormat::TwoDecimals:
            return write_scaled(first, value, kTwoDecimals);
        case FixedFormat::OneDecimal:
            return write_scaled(first, value, kOneDecimal);
        case FixedFormat::SignedOneDecimal:
            return write_scaled(first, value, kSignedOneDecimal);
    }
    return nullptr;
}

char32_t* write_integer(char32_t* first, long long value) noexcept {
    char digits[kIntegerChars];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::copy(static_cast<const char*>(digits), end, first);
}

void append_integer(std::u32string& out, long long value) {
    char digits[24];  // the 19 digits and sign of the widest long long fit
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append_widened(out, static_cast<const char*>(digits), end);
}

}  // namespace tarnwick::report
