// Fixed-point formatting via std::to_chars, with the sign and NaN rules of the host.
#include "report/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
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

void append_fixed(std::string& out, double value, FixedFormat format) {
    const FormatTraits traits = traits_of(format);
    // The host never prints a sign on NaN except the explicit "+", whatever the sign bit.
    if (std::isnan(value)) {
        if (traits.explicit_plus) {
            out.push_back('+');
        }
        out.append("nan");
        return;
    }
    if (traits.explicit_plus && !std::signbit(value)) {
        out.push_back('+');
    }
    if (std::isinf(value)) {
        out.append(std::signbit(value) ? "-inf" : "inf");
        return;
    }
    // to_chars keeps the sign of -0.0 and of negatives that round to zero, as the host does.
    std::array<char, kMaxFixedChars> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, traits.precision);
    if (error != std::errc{}) {
        throw std::length_error("fixed-point text exceeds its buffer");
    }
    out.append(buffer.data(), end);
}

}  // namespace tarnwick::report
