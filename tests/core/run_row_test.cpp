// A row's times, figures and text as the host writes them: each table's
// expected text is what Python's datetime, repr() and json write.
#include "rows/run_row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace {

using tarnwick::rows::KindTexts;
using tarnwick::rows::Moment;
using tarnwick::rows::Row;

// One hour in microseconds, the unit of both wall_us and the offset in a Moment; one minute of
// offset is 60'000'000.
constexpr std::int64_t kHourUs = 3'600'000'000;

// The two texts differ only where the host normalises: a missing or negative zero offset comes out
// as +00:00, and a fraction of zeros is dropped.
struct TimeCase {
    const char* read;
    const char* written;  // isoformat() of what fromisoformat() reads
};

class Times : public testing::TestWithParam<TimeCase> {};

TEST_P(Times, ReadAndWrittenAsTheHostDoes) {
    const std::optional<Moment> moment = tarnwick::rows::read_time(GetParam().read);
    // ASSERT rather than EXPECT, since the next step dereferences the optional and must not run on
    // an empty one.
    ASSERT_TRUE(moment.has_value());
    std::string out;
    ASSERT_TRUE(tarnwick::rows::write_time(out, *moment));
    EXPECT_EQ(out, GetParam().written);
}

// The dates sit on calendar edges. 2000-12-31 and 2400-12-31 are the last of the 146097 days in a
// 400-year cycle: 146096 days into it, dividing by the 36524 days of a common century gives 4, not
// 0 to 3, so a conversion that doesn't allow for that slips into the next year. 2100 has no 29
// February. The 9999 case would pass year 9999 if turned into UTC, so the wall time has to be kept
// beside its offset.
INSTANTIATE_TEST_SUITE_P(
    RunRow, Times,
    testing::Values(TimeCase{"2043-02-10T21:00:00+00:00", "2043-02-10T21:00:00+00:00"},
                    TimeCase{"2024-02-29T23:59:59.000001+05:30", "2024-02-29T23:59:59.000001+05:30"},
                    TimeCase{"2026-12-18T12:00:00.500000-08:00", "2026-12-18T12:00:00.500000-08:00"},
                    // No offset reads as UTC; a fraction of zeros is not written.
                    TimeCase{"2026-01-01T00:00:00.000000", "2026-01-01T00:00:00+00:00"},
                    TimeCase{"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
                    TimeCase{"9999-12-31T23:59:59.999999-23:59", "9999-12-31T23:59:59.999999-23:59"},
                    TimeCase{"2000-12-31T01:02:03-00:00", "2000-12-31T01:02:03+00:00"},
                    TimeCase{"2100-03-01T00:00:00+00:00", "2100-03-01T00:00:00+00:00"},
                    TimeCase{"2400-12-31T00:00:00+00:00", "2400-12-31T00:00:00+00:00"}));

TEST(RunRow, TimesOfAnotherFormOrOffTheCalendarAreLeftToTheHost) {
    // Each text is a near miss of the one accepted shape: a fraction needs six digits, so .5 and
    // .123 are refused while .500000 reads, and an offset needs its colon and nothing after its
    // minutes. The rest put a single field out of range, such as 29 February in 2100.
    for (const char* text : {"",
                             "2026-01-01",
                             "2026-01-01 00:00:00",
                             "2026-01-01T00:00:00Z",
                             "2026-01-01T00:00:00.5",
                             "2026-01-01T00:00:00.123",
                             "2026-01-01T00:00:00+0000",
                             "2026-01-01T00:00:00+00:00:00",
                             "2026-02-29T00:00:00",
                             "2100-02-29T00:00:00",
                             "0000-01-01T00:00:00",
                             "2026-13-01T00:00:00",
                             "2026-01-01T24:00:00",
                             "2026-01-01T00:60:00",
                             "2026-01-01T00:00:60",
                             "2026-01-01T00:00:00+24:00",
                             "2026-01-01T00:00:00+00:60",
                             "2026-01-01T00:00:00+00:00 ",
                             "+2026-01-01T00:00:00",
                             "2026-01-0aT00:00:00"}) {
        EXPECT_FALSE(tarnwick::rows::read_time(text).has_value()) << text;
    }
    std::string out;
    EXPECT_FALSE(tarnwick::rows::write_time(out, {0, 1'000'000}));  // an offset with seconds
    // Zero is 0001-01-01T00:00:00, so -1 falls before the first year a date can have.
    EXPECT_FALSE(tarnwick::rows::write_time(out, {-1, 0}));
    // The largest 64-bit count is about 292,000 years of microseconds, far beyond year 9999.
    EXPECT_FALSE(tarnwick::rows::write_time(out, {std::numeric_limits<std::int64_t>::max(), 0}));
    // Offsets end at 23:59 either way, so a full 24 hours is the first whole minute refused.
    EXPECT_FALSE(tarnwick::rows::write_time(out, {0, 24 * kHourUs}));
    // Four refusals on one string: a failed write must leave nothing behind in it.
    EXPECT_EQ(out, "");
}

TEST(RunRow, EveryDayOfFourCenturiesWritesBackAsRead) {
    // Across the leap rules' every case: the day after each is the next ordinal.
    std::int64_t previous = -1;
    // The years must stay in ascending order, because each moment is compared with the one before
    // it. Starting previous at -1 lets the first day, whose count is 0, pass.
    for (int year : {1, 2, 3, 4, 99, 100, 101, 399, 400, 1900, 1999, 2000, 2023, 2024, 2100, 9999}) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                char text[32];
                std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00+00:00", year, month, day);
                const std::optional<Moment> moment = tarnwick::rows::read_time(text);
                // Days up to 31 are tried in each month, and read_time decides which exist:
                // 2023-02-29 is skipped, 2024-02-29 is checked.
                if (!moment) {
                    continue;  // no such day
                }
                EXPECT_GT(moment->wall_us, previous) << text;
                previous = moment->wall_us;
                std::string out;
                ASSERT_TRUE(tarnwick::rows::write_time(out, *moment)) << text;
                EXPECT_EQ(out, text);
            }
        }
    }
    // Pins the origin as well as the order: year 1 has 365 days, so year 2 starts 365 * 24 hours
    // after zero.
    EXPECT_EQ(tarnwick::rows::read_time("0002-01-01T00:00:00")->wall_us, 365 * 24 * kHourUs);
}

struct FloatCase {
    double value;
    const char* repr;
};

class Floats : public testing::TestWithParam<FloatCase> {};

TEST_P(Floats, WrittenAsRepr) {
    std::string out;
    ASSERT_TRUE(tarnwick::rows::write_float(out, GetParam().value));
    EXPECT_EQ(out, GetParam().repr);
}

// 0.0001 is the smallest size still written without an exponent, and 123456789012345.0 uses all 15
// digits. Whole values keep their ".0", and negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(RunRow, Floats,
                         testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{12.0, "12.0"},
                                         FloatCase{2.208, "2.208"}, FloatCase{18.4, "18.4"}, FloatCase{9.792, "9.792"},
                                         FloatCase{0.3, "0.3"}, FloatCase{-1.104, "-1.104"}, FloatCase{1e-4, "0.0001"},
                                         FloatCase{0.000123, "0.000123"}, FloatCase{1e14, "100000000000000.0"},
                                         FloatCase{123456789012345.0, "123456789012345.0"}, FloatCase{0.5, "0.5"},
                                         FloatCase{1200.0, "1200.0"}));

TEST(RunRow, FloatsReprWritesOtherwiseAreLeftToTheHost) {
    // Past 15 digits, below 1e-4 (written with an exponent) or from 1e15.
    for (double value : {0.1 + 0.2, 1.0 / 3.0, 99.99999999999999, 9e-5, 1e15, 1e16, 1e300, 5e-324,
                         std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        std::string out;
        EXPECT_FALSE(tarnwick::rows::write_float(out, value)) << value;
        EXPECT_EQ(out, "");
    }
}

TEST(RunRow, WhatIsWrittenReadsBackAsTheValue) {
    // Random decimals of up to 15 digits: the text is the fewest decimals
    // that strtod reads back as the value.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Below 10^15 the integer is under 2^53 and converts to double exactly.
        const auto digits = static_cast<double>(random() % 1'000'000'000'000'000ULL);
        const double value = digits / std::pow(10.0, static_cast<double>(random() % 19));
        std::string out;
        // Large powers push some values below 1e-4, which write_float declines; those are passed
        // over.
        if (!tarnwick::rows::write_float(out, value)) {
            continue;
        }
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
        const std::size_t point = out.find('.');
        ASSERT_NE(point, std::string::npos) << out;
        // The size less the point's position counts the point and the decimals: "2.208" gives 4,
        // so three decimals. "0.5" gives 2 and is skipped, as its one decimal must stay.
        if (out.size() - point > 2) {
            // One decimal fewer never reads back.
            const std::string shorter = out.substr(0, out.size() - 1);
            char text[64];
            // Rounds to one decimal fewer instead of cutting: 2.208 becomes "2.21". That is the
            // nearest text of its length, so if it doesn't read back, no other does.
            std::snprintf(text, sizeof text, "%.*f", static_cast<int>(out.size() - point - 2), value);
            EXPECT_NE(std::strtod(text, nullptr), value) << out << " " << text;
        }
    }
}

TEST(RunRow, StringsAreEscapedAsJsonWithoutEnsureAscii) {
    std::string out;
    // The space after \x7f ends the hex escape; without it the c of "caf" would be taken as
    // another hex digit. DEL and the UTF-8 bytes pass through unescaped.
    tarnwick::rows::write_string(out, "a\"b\\c\n\t\r\b\f\x01\x1f\x7f caf\xc3\xa9");
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f caf\xc3\xa9\"");
}

// The figures agree with each other: 12.0 - 9.792 = 2.208, which is 18.4% of 12.0. The NaN stands
// for a figure that is absent, and is written as null.
Row sample() {
    return Row{{2.0, 12.0, 9.792, 2.208, 18.4, std::numeric_limits<double>::quiet_NaN()},
               Moment{1000, 0},
               Moment{2000, -kHourUs},
               "0000c34f",
               std::nullopt};
}

TEST(RunRow, PackedRowsUnpackWhole) {
    const Row row = sample();
    const std::optional<std::string> packed = tarnwick::rows::pack(row);
    ASSERT_TRUE(packed.has_value());
    // The 8 bytes past the head are the run id's characters; the absent name adds none.
    EXPECT_EQ(packed->size(), tarnwick::rows::kPackedHead + 8);
    const std::optional<Row> back = tarnwick::rows::unpack(*packed);
    ASSERT_TRUE(back.has_value());
    // Stops before the last figure, which is NaN and would compare unequal even to itself; it is
    // checked on its own below.
    for (std::size_t i = 0; i + 1 < tarnwick::rows::kFigures; ++i) {
        EXPECT_EQ(back->figures[i], row.figures[i]);
    }
    EXPECT_TRUE(std::isnan(back->figures[5]));
    EXPECT_EQ(back->start, row.start);
    EXPECT_EQ(back->end, row.end);
    EXPECT_EQ(back->run_id, row.run_id);
    EXPECT_EQ(back->name, std::nullopt);
    // Cut short or with bytes to spare, it is no packed row.
    EXPECT_FALSE(tarnwick::rows::unpack(packed->substr(0, packed->size() - 1)).has_value());
    EXPECT_FALSE(tarnwick::rows::unpack(*packed + "x").has_value());
    EXPECT_FALSE(tarnwick::rows::unpack(packed->substr(0, 10)).has_value());
}

TEST(RunRow, ARunIsWrittenAsTheReportLaysItOut) {
    // These texts are spliced in as they stand: the first between the name and the start time, the
    // second between training_hours and gpu_hours, the third at the end. They carry their own
    // commas and indentation, so a change to the layout must be made here too.
    const KindTexts kind{",\n      \"status\": \"finished\",\n      \"started_at\": ",
                         ",\n      \"num_gpus\": 4,\n      \"gpu_type\": \"A\",\n      ", "\n    }"};
    std::string out;
    // GPU-hours are the count times the training hours, 4.0 * 2.0 = 8.0; the count comes from this
    // argument, not from the num_gpus text.
    ASSERT_TRUE(tarnwick::rows::write_run(out, sample(), 4.0, kind));
    EXPECT_EQ(out,
              "{\n      \"run_id\": \"0000c34f\",\n      \"run_name\": null,\n      \"status\": \"finished\",\n"
              "      \"started_at\": \"0001-01-01T00:00:00.001000+00:00\",\n      \"training_hours\": 2.0,\n"
              "      \"num_gpus\": 4,\n      \"gpu_type\": \"A\",\n      \"gpu_hours\": 8.0,\n"
              "      \"baseline_cost_usd\": 12.0,\n      \"tarnwick_cost_usd\": 9.792,\n"
              "      \"cost_savings_usd\": 2.208,\n      \"cost_savings_pct\": 18.4,\n"
              "      \"vram_savings_gb\": null\n    }");
    // Without a GPU count, no GPU-hours; an infinite figure, or one repr
    // writes otherwise, is the host's: nothing is written.
    Row row = sample();
    out.clear();
    ASSERT_TRUE(tarnwick::rows::write_run(out, row, std::numeric_limits<double>::quiet_NaN(), kind));
    EXPECT_NE(out.find("\"gpu_hours\": null"), std::string::npos);
    for (const double odd : {std::numeric_limits<double>::infinity(), 1.0 / 3.0}) {
        row.figures[2] = odd;
        // Filled beforehand so that a refusal shows it left the caller's text alone, neither
        // cleared nor half extended.
        out = "kept";
        EXPECT_FALSE(tarnwick::rows::write_run(out, row, 4.0, kind));
        EXPECT_EQ(out, "kept");
    }
}

TEST(RunRow, FiguresWriteFloatDeclinesGoToTheOtherWriter) {
    const KindTexts kind{"", "", ""};
    // Deliberately unlike write_float: it would write 9.792 as 9.7919999999999998, so the output
    // shows which of the two wrote each figure.
    const auto seventeen_digits = [](std::string& out, double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        out += text;
        return true;
    };
    const auto refusing = [](std::string&, double) { return false; };
    Row row = sample();
    row.figures[1] = 0.1 + 0.2;
    std::string out;
    ASSERT_TRUE(tarnwick::rows::write_run(out, row, 4.0, kind, seventeen_digits));
    EXPECT_NE(out.find("\"baseline_cost_usd\": 0.30000000000000004"), std::string::npos) << out;
    // Still in its short form, so the other writer is asked only about figures that write_float
    // declines.
    EXPECT_NE(out.find("\"tarnwick_cost_usd\": 9.792"), std::string::npos) << out;
    out = "kept";
    // When the other writer refuses as well, the whole run is refused and the text stays as it
    // was.
    EXPECT_FALSE(tarnwick::rows::write_run(out, row, 4.0, kind, refusing));
    EXPECT_EQ(out, "kept");
    // Infinite figures are never the other writer's.
    row.figures[1] = std::numeric_limits<double>::infinity();
    // seventeen_digits would accept infinity and return true, so a false here shows that it was
    // not left to decide.
    EXPECT_FALSE(tarnwick::rows::write_run(out, row, 4.0, kind, seventeen_digits));
}

}  // namespace
