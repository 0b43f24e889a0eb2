// Decimal text read exactly where one rounding gives it: the C library's
// correctly rounded reading is the reference.
#include "scan/exact_decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace {

using tarnwick::scan::exact_decimal;

// Checks exact_decimal against strtod in three ways: on chosen texts it may or must read, on texts
// it must decline, and on a large random sample. An empty answer means the text is left to another
// reader, so a wrong value is always a failure while a refusal is one only where a test demands an
// answer.
double reference(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

void expect_same_bits(const std::string& text) {
    const std::optional<double> read = exact_decimal(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, reference(text)) << text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(*read), std::signbit(reference(text))) << text;
}

TEST(ExactDecimal, ReadsWhatOneRoundingGives) {
    // Refusals pass in this loop: 0.30000000000000004 has more digits than a double holds exactly,
    // and the next test requires it to be declined.
    for (const char* text : {"0.0", "-0.0", "0e5", "1.5", "18.4", "4.896", "0.1", "-2.5e-3", "1e22", "9007199254740991",
                             "900719925474099.1", "123456789012345e-22", "1E+2", "0.000001", "6.02e23", "-1e-22",
                             "100.5e-2", "0.30000000000000004"}) {
        SCOPED_TRACE(text);
        const std::optional<double> read = exact_decimal(text);
        if (read) {
            EXPECT_EQ(*read, reference(text));
            EXPECT_EQ(std::signbit(*read), std::signbit(reference(text)));
        }
    }
    // These must be read here, not left to the full reader.
    for (const char* text : {"18.4", "-0.0", "1e22", "9007199254740991", "0.000001", "4.896"}) {
        expect_same_bits(text);
    }
}

TEST(ExactDecimal, LeavesTheRestToAFullReader) {
    // 9007199254740993 is 2^53 + 1, which no double holds, and 10^22 is the largest power of ten a
    // double holds exactly, which rules out 1e23 and 1e-23. The later texts are incomplete, not
    // plain decimals, or carry a huge exponent.
    for (const char* text : {"9007199254740993", "0.30000000000000004", "1e23", "1e-23", "1.7976931348623157e308", "",
                             "-", "1.", ".5", "1e", "1e+", "nan", "inf", "1.5x", "1e99999999999"}) {
        EXPECT_FALSE(exact_decimal(text).has_value()) << text;
    }
}

// Random numbers as repr writes them and as people write them: whenever the
// reading answers, it answers as the C library does.
TEST(ExactDecimal, AgreesWithTheCLibraryOnRandomNumbers) {
    std::mt19937_64 random(20261218);
    int answered = 0;
    for (int i = 0; i < 200000; ++i) {
        // The random shift of 0 to 59 varies the length of the numbers; a single fixed bound would
        // make nearly all of them long.
        const std::uint64_t digits = random() % (std::uint64_t{1} << (random() % 60));
        const int point = static_cast<int>(random() % 20);
        const std::string all = std::to_string(digits);
        // With digits 12345, point 2 splits after three characters and gives 123.45, while point 7
        // leaves 12345 whole. A digit therefore stands on both sides of any point.
        const std::size_t split = point > 0 && static_cast<std::size_t>(point) < all.size()
                                      ? all.size() - static_cast<std::size_t>(point)
                                      : all.size();
        std::string text;
        if (random() % 2 == 0) {
            text.push_back('-');
        }
        text.append(all, 0, split);
        if (split < all.size()) {
            text.push_back('.');
            text.append(all, split, std::string::npos);
        }
        if (random() % 3 == 0) {
            text.push_back('e');
            // Exponents run from -30 to 29; the cast comes before the subtraction because unsigned
            // arithmetic would wrap below zero.
            text.append(std::to_string(static_cast<int>(random() % 60) - 30));
        }
        if (const std::optional<double> read = exact_decimal(text)) {
            ++answered;
            ASSERT_EQ(*read, reference(text)) << text;
            ASSERT_EQ(std::signbit(*read), std::signbit(reference(text))) << text;
        }
    }
    // Without this floor, a reader that declined everything would pass; a quarter of the texts
    // must be answered.
    EXPECT_GT(answered, 50000);
}

}  // namespace
