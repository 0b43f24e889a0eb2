// Checks fixed-point text against what the host's float formatting prints for the same value.
#include "report/number_format.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using tarnwick::report::append_fixed;
using tarnwick::report::FixedFormat;
using tarnwick::report::format_spec;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kNegativeNan = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);

std::string fixed(double value, FixedFormat format) {
    std::string out;
    append_fixed(out, value, format);
    return out;
}

// What write_short_fixed writes, as bytes; nothing where it declines.
std::optional<std::string> short_fixed(double value, FixedFormat format) {
    char32_t buffer[tarnwick::report::kShortFixedChars];
    const char32_t* end = tarnwick::report::write_short_fixed(buffer, value, format);
    if (end == nullptr) {
        return std::nullopt;
    }
    return std::string(static_cast<const char32_t*>(buffer), end);
}

struct ExactCase {
    double value;
    FixedFormat format;
    std::string_view expected;
};

TEST(AppendFixed, MatchesHostTextExactly) {
    constexpr auto two = FixedFormat::TwoDecimals;
    constexpr auto one = FixedFormat::OneDecimal;
    constexpr auto plus = FixedFormat::SignedOneDecimal;
    const ExactCase cases[] = {
        // Ordinary values.
        {31.25, one, "31.2"},
        {0.1, two, "0.10"},
        {48.96, two, "48.96"},
        {123456789.125, two, "123456789.12"},
        {-999999999999999.875, two, "-999999999999999.88"},
        {-1.25, plus, "-1.2"},
        {2.0, plus, "+2.0"},
        {-9.96, plus, "-10.0"},
        {9.9999, two, "10.00"},
        // Exact binary ties round half to even.
        {0.125, two, "0.12"},
        {0.375, two, "0.38"},
        {0.25, one, "0.2"},
        {0.75, one, "0.8"},
        {31.25, plus, "+31.2"},
        // Decimal-looking ties are not ties in binary: the exact value decides.
        {2.675, two, "2.67"},
        {1.005, two, "1.00"},
        {9.995, two, "9.99"},
        {0.005, two, "0.01"},
        {0.015, two, "0.01"},
        {0.35, one, "0.3"},
        {0.45, one, "0.5"},
        {1.45, one, "1.4"},
        {4.35, one, "4.3"},
        {9.95, one, "9.9"},
        // Zeros and negatives that round to zero keep their sign.
        {0.0, two, "0.00"},
        {0.0, plus, "+0.0"},
        {-0.0, two, "-0.00"},
        {-0.0, one, "-0.0"},
        {-0.0, plus, "-0.0"},
        {-0.004, two, "-0.00"},
        {-0.025, one, "-0.0"},
        {0.004, plus, "+0.0"},
        {-0.05, plus, "-0.1"},
        // Subnormal and smallest normal values.
        {5e-324, two, "0.00"},
        {-5e-324, two, "-0.00"},
        {5e-324, plus, "+0.0"},
        {-5e-324, plus, "-0.0"},
        {DBL_MIN, two, "0.00"},
        // Large values print every integer digit, never an exponent.
        {1e20, two, "100000000000000000000.00"},
        {1e22, two, "10000000000000000000000.00"},
        {9007199254740992.0, one, "9007199254740992.0"},
        {DBL_MAX, two,
         "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
         "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
         "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
         "168738177180919299881250404026184124858368.00"},
        // Infinities keep their sign; "+" only under the signed format.
        {kInf, two, "inf"},
        {kInf, one, "inf"},
        {kInf, plus, "+inf"},
        {-kInf, two, "-inf"},
        {-kInf, plus, "-inf"},
        // NaN never shows its sign bit.
        {kNan, two, "nan"},
        {kNan, one, "nan"},
        {kNan, plus, "+nan"},
        {kNegativeNan, two, "nan"},
        {kNegativeNan, one, "nan"},
        {kNegativeNan, plus, "+nan"},
    };
    ASSERT_TRUE(std::signbit(kNegativeNan));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i << " expecting " << cases[i].expected);
        EXPECT_EQ(fixed(cases[i].value, cases[i].format), cases[i].expected);
        EXPECT_EQ(short_fixed(cases[i].value, cases[i].format),
                  std::fabs(cases[i].value) < 1e15 ? std::optional<std::string>(cases[i].expected) : std::nullopt);
    }
}

TEST(AppendFixed, AppendsAfterExistingText) {
    const ExactCase cases[] = {
        {-1.25, FixedFormat::SignedOneDecimal, "x=-1.2"},
        {kNan, FixedFormat::SignedOneDecimal, "x=+nan"},
        {-kInf, FixedFormat::TwoDecimals, "x=-inf"},
        {1e20, FixedFormat::TwoDecimals, "x=100000000000000000000.00"},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out = "x=";
        append_fixed(out, c.value, c.format);
        EXPECT_EQ(out, c.expected);
    }
}

struct HugeCase {
    double value;
    FixedFormat format;
    std::size_t length;
    std::string_view prefix;
    std::string_view suffix;
};

TEST(AppendFixed, HugeValuesKeepAllDigits) {
    const HugeCase cases[] = {
        {1e300, FixedFormat::TwoDecimals, 304, "1000000000000000052504760255204420248704", "160.00"},
        {1e300, FixedFormat::SignedOneDecimal, 304, "+1000000000000000052504760255204420248704", "0160.0"},
        {-1e300, FixedFormat::SignedOneDecimal, 304, "-1000000000000000052504760255204420248704", "0160.0"},
        {DBL_MAX, FixedFormat::OneDecimal, 311, "1797693134862315708145274237317043567980", "8368.0"},
        {-DBL_MAX, FixedFormat::TwoDecimals, 313, "-1797693134862315708145274237317043567980", "368.00"},
        {-DBL_MAX, FixedFormat::SignedOneDecimal, 312, "-1797693134862315708145274237317043567980", "8368.0"},
    };
    for (const HugeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << " spec " << format_spec(c.format));
        const std::string text = fixed(c.value, c.format);
        EXPECT_EQ(text.size(), c.length);
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        EXPECT_TRUE(text.ends_with(c.suffix)) << text;
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    }
}

TEST(FormatSpec, NamesTheHostSpecOfEachFormat) {
    struct SpecCase {
        FixedFormat format;
        std::string_view spec;
    };
    const SpecCase cases[] = {
        {FixedFormat::TwoDecimals, ".2f"},
        {FixedFormat::OneDecimal, ".1f"},
        {FixedFormat::SignedOneDecimal, "+.1f"},
    };
    for (const SpecCase& c : cases) {
        EXPECT_EQ(format_spec(c.format), c.spec);
    }
}

}  // namespace
