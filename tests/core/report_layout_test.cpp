// Checks the report text byte for byte and the order in which fields are asked for.
#include "report/report_layout.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expected_file.hpp"
#include "report/number_format.hpp"
#include "report/utf.hpp"

namespace {

using tarnwick::report::Condition;
using tarnwick::report::condition_field;
using tarnwick::report::field_name;
using tarnwick::report::FieldSource;
using tarnwick::report::FixedFormat;
using tarnwick::report::Piece;
using tarnwick::report::piece_field;
using tarnwick::report::piece_format;
using tarnwick::report::render_report;
using tarnwick::report::ReportText;
using tarnwick::report::ReportValues;
using tarnwick::report::utf8_from_utf32;
using tarnwick::test_data::read_expected_report;

// Expected lines are written as u8 literals so their bytes are UTF-8 whatever the charset.
std::string utf8(std::u8string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& candidate : split_lines(text)) {
        if (candidate == line) {
            return true;
        }
    }
    return false;
}

// A downgraded run whose baseline needed a different, larger GPU.
ReportValues downgraded_values() {
    return ReportValues{
        .training_hours = 10.0,
        .num_gpus = 4,
        .gpu_type = "RTX A6000",
        .gpu_hourly_rate = 1.2,
        .baseline_total_cost_usd = 60.0,
        .baseline_vram_gb = 60.0,
        .baseline_oom_risk = true,
        .tarnwick_total_cost_usd = 48.96,
        .tarnwick_vram_gb = 38.0,
        .tarnwick_overhead_pct = 2.0,
        .cost_savings_usd = 11.04,
        .cost_savings_pct = 18.4,
        .vram_savings_gb = 22.0,
        .baseline_gpu_type = "MI210",
        .baseline_gpu_hourly_rate = 1.5,
        .gpu_downgraded = true,
    };
}

// A run that kept its GPU type.
ReportValues same_gpu_values() {
    return ReportValues{
        .training_hours = 4.0,
        .num_gpus = 2,
        .gpu_type = "A100 80GB",
        .gpu_hourly_rate = 2.49,
        .baseline_total_cost_usd = 29.88,
        .baseline_vram_gb = 92.5,
        .baseline_oom_risk = true,
        .tarnwick_total_cost_usd = 20.6172,
        .tarnwick_vram_gb = 61.25,
        .tarnwick_overhead_pct = 3.5,
        .cost_savings_usd = 9.2628,
        .cost_savings_pct = 31.0,
        .vram_savings_gb = 31.25,
        .baseline_gpu_type = "A100 80GB",
        .baseline_gpu_hourly_rate = 2.49,
        .gpu_downgraded = false,
    };
}

ReportValues without_oom(ReportValues values) {
    values.baseline_oom_risk = false;
    return values;
}

ReportValues with_baseline_type(ReportValues values, std::optional<std::string> type) {
    values.baseline_gpu_type = std::move(type);
    return values;
}

ReportValues with_baseline_rate(ReportValues values, std::optional<double> rate) {
    values.baseline_gpu_hourly_rate = rate;
    return values;
}

ReportValues with_gpu(ReportValues values, long long count, std::string type) {
    values.num_gpus = count;
    values.gpu_type = std::move(type);
    return values;
}

ReportValues with_savings(ReportValues values, double usd, double pct) {
    values.cost_savings_usd = usd;
    values.cost_savings_pct = pct;
    return values;
}

struct LayoutCase {
    std::string_view name;
    ReportValues values;
    std::string_view expected_file;  // in tests/expected, shared with the module's tests
};

std::vector<LayoutCase> layout_cases() {
    return {
        {"baseline block with OOM risk", downgraded_values(), "report_downgraded.txt"},
        {"baseline block without OOM risk", without_oom(downgraded_values()), "report_downgraded_no_oom.txt"},
        {"single GPU with OOM risk", same_gpu_values(), "report_same_gpu.txt"},
        {"single GPU without OOM risk", without_oom(same_gpu_values()), "report_same_gpu_no_oom.txt"},
        {"downgraded with empty baseline type", with_baseline_type(downgraded_values(), ""),
         "report_downgraded_no_baseline_type.txt"},
        // The baseline rate is not shown here, so its absence is no error.
        {"downgraded with no baseline type or rate",
         without_oom(with_baseline_rate(with_baseline_type(downgraded_values(), std::nullopt), std::nullopt)),
         "report_downgraded_no_baseline_type_no_oom.txt"},
    };
}

TEST(RenderReport, ProducesEachLayoutByteForByte) {
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_report(c.values), read_expected_report(c.expected_file));
    }
}

TEST(RenderReport, NoLineEndsInWhitespace) {
    std::vector<ReportValues> variants;
    for (const LayoutCase& c : layout_cases()) {
        variants.push_back(c.values);
    }
    variants.push_back(with_gpu(same_gpu_values(), 2, ""));
    variants.push_back(with_gpu(downgraded_values(), 4, ""));
    variants.push_back(with_baseline_type(downgraded_values(), " "));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "variant " << i);
        const std::string text = render_report(variants[i]);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
        for (const std::string& line : split_lines(text)) {
            if (!line.empty()) {
                EXPECT_NE(line.back(), ' ') << '"' << line << '"';
                EXPECT_NE(line.back(), '\r') << '"' << line << '"';
            }
        }
    }
}

TEST(RenderReport, InsertsPieceTextVerbatim) {
    struct LineCase {
        std::string_view name;
        ReportValues values;
        std::u8string_view line;
    };
    const LineCase cases[] = {
        {"negative savings", with_savings(downgraded_values(), -0.6972, -3.5), u8"  💰 Total savings: $-0.70 (-3.5%)"},
        {"empty GPU type, single GPU block", with_gpu(same_gpu_values(), 2, ""), u8"  GPU: 2×  ($2.49/hr each)"},
        {"empty GPU type, downgraded", with_gpu(downgraded_values(), 4, ""), u8"    GPU: 4×  ($1.20/hr each)"},
        {"negative GPU count", with_gpu(same_gpu_values(), -3, "A100 80GB"), u8"  GPU: -3× A100 80GB ($2.49/hr each)"},
        {"large GPU count", with_gpu(same_gpu_values(), 9223372036854775807LL, "T4"),
         u8"  GPU: 9223372036854775807× T4 ($2.49/hr each)"},
        {"baseline type with non-ASCII text", with_baseline_type(downgraded_values(), utf8(u8"Ü–1")),
         u8"    GPU: 4× Ü–1 ($1.50/hr each)"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = render_report(c.values);
        EXPECT_TRUE(has_line(text, utf8(c.line))) << text;
    }
}

TEST(RenderReport, BaselineRateIsRequiredOnlyWhenShown) {
    struct RateCase {
        std::string_view name;
        ReportValues values;
        bool throws;
    };
    const RateCase cases[] = {
        {"baseline block", with_baseline_rate(downgraded_values(), std::nullopt), true},
        {"baseline block without OOM risk", without_oom(with_baseline_rate(downgraded_values(), std::nullopt)), true},
        {"empty baseline type", with_baseline_rate(with_baseline_type(downgraded_values(), ""), std::nullopt), false},
        {"not downgraded", with_baseline_rate(same_gpu_values(), std::nullopt), false},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.throws) {
            EXPECT_THROW(render_report(c.values), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(render_report(c.values));
        }
    }
}

// Text of every storage width and numbers of both formatting paths, more
// than fits the inline buffer, come out in order, counted exactly.
TEST(ReportText, WritesEveryRunInOrder) {
    const std::string latin1 = "caf\xe9";
    const std::u16string wide = u"\u26a0 x";
    ReportText text;
    std::u32string expected;
    for (int round = 0; round < 40; ++round) {
        text.append(U"[");
        expected.append(U"[");
        text.append_units(latin1.data(), latin1.size(), 1);
        expected.append(U"caf\u00e9");
        text.append_units(wide.data(), wide.size(), 2);
        expected.append(U"\u26a0 x");
        const double value = round % 2 == 0 ? -12.345 : 1e300;
        text.append_fixed(value, FixedFormat::TwoDecimals);
        tarnwick::report::append_fixed(expected, value, FixedFormat::TwoDecimals);
        text.append_integer(-9000000000000000000LL + round);
        tarnwick::report::append_integer(expected, -9000000000000000000LL + round);
        text.append(U"\U0001F4B0]");
        expected.append(U"\U0001F4B0]");
        text.append(U"");
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.str(), expected);
}

// One request of the layout: a piece's text or a condition's truth value.
using Request = std::variant<Piece, Condition>;

// Answers the conditions from a fixed choice, records every request in order
// and marks each piece in the text.
class RecordingSource : public FieldSource {
public:
    RecordingSource(bool gpu_downgraded, bool baseline_gpu_type_given, bool oom_risk)
        : gpu_downgraded_(gpu_downgraded), baseline_gpu_type_given_(baseline_gpu_type_given), oom_risk_(oom_risk) {}

    void append(ReportText& out, Piece piece) override {
        asked.emplace_back(piece);
        const std::string_view field = field_name(piece_field(piece));
        std::u32string mark(1, U'<');
        mark.append(field.begin(), field.end());
        mark.push_back(U'>');
        out.append(mark);
    }

    bool holds(Condition condition) override {
        asked.emplace_back(condition);
        switch (condition) {
            case Condition::GpuDowngraded:
                return gpu_downgraded_;
            case Condition::BaselineGpuTypeGiven:
                return baseline_gpu_type_given_;
            case Condition::OomRisk:
                return oom_risk_;
        }
        return false;
    }

    std::vector<Request> asked;

private:
    bool gpu_downgraded_;
    bool baseline_gpu_type_given_;
    bool oom_risk_;
};

TEST(RenderReport, AsksForFieldsInTextOrder) {
    struct OrderCase {
        std::string_view name;
        bool gpu_downgraded;
        bool baseline_gpu_type_given;
        bool oom_risk;
        std::vector<Request> expected;
    };
    const std::vector<OrderCase> cases = {
        {"baseline block, OOM risk",
         true,
         true,
         true,
         {Piece::TrainingHours, Condition::GpuDowngraded, Condition::BaselineGpuTypeGiven, Piece::NumGpus,
          Piece::BaselineGpuType, Piece::BaselineGpuHourlyRate, Piece::BaselineVram, Piece::BaselineCost,
          Condition::OomRisk, Condition::GpuDowngraded, Piece::NumGpus, Piece::GpuType, Piece::GpuHourlyRate,
          Piece::TarnwickVram, Piece::VramSavings, Piece::TarnwickCost, Piece::Overhead, Piece::SavingsUsd,
          Piece::SavingsPct}},
        {"downgraded without baseline type",
         true,
         false,
         false,
         {Piece::TrainingHours, Condition::GpuDowngraded, Condition::BaselineGpuTypeGiven, Piece::NumGpus,
          Piece::GpuType, Piece::GpuHourlyRate, Piece::BaselineVram, Piece::BaselineCost, Condition::OomRisk,
          Condition::GpuDowngraded, Piece::NumGpus, Piece::GpuType, Piece::GpuHourlyRate, Piece::TarnwickVram,
          Piece::VramSavings, Piece::TarnwickCost, Piece::Overhead, Piece::SavingsUsd, Piece::SavingsPct}},
        // The baseline type is not looked at when the run kept its GPU.
        {"single GPU",
         false,
         true,
         true,
         {Piece::TrainingHours, Condition::GpuDowngraded, Piece::NumGpus, Piece::GpuType, Piece::GpuHourlyRate,
          Piece::BaselineVram, Piece::BaselineCost, Condition::OomRisk, Condition::GpuDowngraded, Piece::TarnwickVram,
          Piece::VramSavings, Piece::TarnwickCost, Piece::Overhead, Piece::SavingsUsd, Piece::SavingsPct}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSource source(c.gpu_downgraded, c.baseline_gpu_type_given, c.oom_risk);
        ReportText rendered;
        render_report(source, rendered);
        const std::string text = utf8_from_utf32(rendered.str());
        EXPECT_EQ(source.asked, c.expected);
        // Every piece leaves its mark in the text, in the order it was asked for.
        std::size_t position = 0;
        for (const Request& request : c.expected) {
            if (const Piece* piece = std::get_if<Piece>(&request)) {
                std::string mark(1, '<');
                mark.append(field_name(piece_field(*piece))).push_back('>');
                position = text.find(mark, position);
                ASSERT_NE(position, std::string::npos) << mark;
                position += mark.size();
            }
        }
    }
}

struct SourceFailure {
    std::size_t at;
};

// Fails on the n-th request, as a host formatting call or truth test might;
// every condition holds.
class FailingSource : public FieldSource {
public:
    explicit FailingSource(std::size_t fail_at) : fail_at_(fail_at) {}

    void append(ReportText& out, Piece) override {
        count_request();
        out.append(U"1");
    }

    bool holds(Condition) override {
        count_request();
        return true;
    }

private:
    void count_request() {
        if (count_ == fail_at_) {
            throw SourceFailure{count_};
        }
        ++count_;
    }

    std::size_t fail_at_;
    std::size_t count_ = 0;
};

TEST(RenderReport, PropagatesSourceFailures) {
    // The first piece, the first and last conditions, the last piece.
    const std::size_t fail_points[] = {0, 1, 9, 18};
    for (std::size_t fail_at : fail_points) {
        SCOPED_TRACE(testing::Message() << "failing request " << fail_at);
        FailingSource source(fail_at);
        try {
            ReportText rendered;
            render_report(source, rendered);
            ADD_FAILURE() << "render_report returned despite a failing source";
        } catch (const SourceFailure& failure) {
            EXPECT_EQ(failure.at, fail_at);
        }
    }
}

TEST(FieldTables, PiecesAndConditionsNameTheirFields) {
    struct PieceCase {
        Piece piece;
        std::string_view field;
        std::optional<FixedFormat> format;
    };
    const PieceCase pieces[] = {
        {Piece::TrainingHours, "training_hours", FixedFormat::TwoDecimals},
        {Piece::NumGpus, "num_gpus", std::nullopt},
        {Piece::GpuType, "gpu_type", std::nullopt},
        {Piece::GpuHourlyRate, "gpu_hourly_rate", FixedFormat::TwoDecimals},
        {Piece::BaselineGpuType, "baseline_gpu_type", std::nullopt},
        {Piece::BaselineGpuHourlyRate, "baseline_gpu_hourly_rate", FixedFormat::TwoDecimals},
        {Piece::BaselineVram, "baseline_vram_gb", FixedFormat::TwoDecimals},
        {Piece::BaselineCost, "baseline_total_cost_usd", FixedFormat::TwoDecimals},
        {Piece::TarnwickVram, "tarnwick_vram_gb", FixedFormat::TwoDecimals},
        {Piece::VramSavings, "vram_savings_gb", FixedFormat::OneDecimal},
        {Piece::TarnwickCost, "tarnwick_total_cost_usd", FixedFormat::TwoDecimals},
        {Piece::Overhead, "tarnwick_overhead_pct", FixedFormat::SignedOneDecimal},
        {Piece::SavingsUsd, "cost_savings_usd", FixedFormat::TwoDecimals},
        {Piece::SavingsPct, "cost_savings_pct", FixedFormat::OneDecimal},
    };
    for (const PieceCase& c : pieces) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(field_name(piece_field(c.piece)), c.field);
        EXPECT_EQ(piece_format(c.piece), c.format);
    }
    EXPECT_EQ(field_name(condition_field(Condition::GpuDowngraded)), "gpu_downgraded");
    EXPECT_EQ(field_name(condition_field(Condition::BaselineGpuTypeGiven)), "baseline_gpu_type");
    EXPECT_EQ(field_name(condition_field(Condition::OomRisk)), "baseline_oom_risk");
}

}  // namespace
