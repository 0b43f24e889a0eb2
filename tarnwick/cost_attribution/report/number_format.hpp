// Fixed-point number text that matches the host language's float formatting byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::report {

// The fixed-point formats the report uses, named after their host format specs.
enum class FixedFormat {
    TwoDecimals,       // ".2f"
    OneDecimal,        // ".1f"
    SignedOneDecimal,  // "+.1f"
};

// The host format spec equivalent to `format`: ".2f", ".1f" or "+.1f".
std::string_view format_spec(FixedFormat format) noexcept;

// Appends `value` in `format`: exact decimal expansion rounded half to even, never an
// exponent, a minus sign on every negative value (zero included), "inf"/"nan" for
// non-finite values, and "+" before non-negative values and NaN under SignedOneDecimal.
void append_fixed(std::string& out, double value, FixedFormat format);
void append_fixed(std::u32string& out, double value, FixedFormat format);

// The most characters write_short_fixed writes: a sign, 17 digits and the point.
inline constexpr std::size_t kShortFixedChars = 20;

// Writes `value` in `format` at `first` as append_fixed does, when it is finite
// and below 1e15 in magnitude, and returns the end; returns null, writing
// nothing, for any other value.
char32_t* write_short_fixed(char32_t* first, double value, FixedFormat format) noexcept;

// The most characters write_integer writes: the 19 digits and sign of a long long.
inline constexpr std::size_t kIntegerChars = 20;

// Writes the decimal digits of `value`, with a minus sign if it is negative,
// at `first`; returns the end.
char32_t* write_integer(char32_t* first, long long value) noexcept;

// Appends the decimal digits of `value`, with a minus sign if it is negative.
void append_integer(std::u32string& out, long long value);

}  // namespace tarnwick::report
