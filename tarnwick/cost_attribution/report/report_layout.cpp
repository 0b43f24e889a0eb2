// The report layout, written once and fed by any FieldSource (host record or plain values).
#include "report/report_layout.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "report/utf.hpp"

namespace tarnwick::report {

using namespace std::string_view_literals;

namespace {

struct PieceTraits {
    Piece piece;
    Field field;
    std::optional<FixedFormat> format;
};

constexpr std::array<PieceTraits, 14> kPieceTraits{{
    {Piece::TrainingHours, Field::TrainingHours, FixedFormat::TwoDecimals},
    {Piece::NumGpus, Field::NumGpus, std::nullopt},
    {Piece::GpuType, Field::GpuType, std::nullopt},
    {Piece::GpuHourlyRate, Field::GpuHourlyRate, FixedFormat::TwoDecimals},
    {Piece::BaselineGpuType, Field::BaselineGpuType, std::nullopt},
    {Piece::BaselineGpuHourlyRate, Field::BaselineGpuHourlyRate, FixedFormat::TwoDecimals},
    {Piece::BaselineVram, Field::BaselineVramGb, FixedFormat::TwoDecimals},
    {Piece::BaselineCost, Field::BaselineTotalCostUsd, FixedFormat::TwoDecimals},
    {Piece::TarnwickVram, Field::TarnwickVramGb, FixedFormat::TwoDecimals},
    {Piece::VramSavings, Field::VramSavingsGb, FixedFormat::OneDecimal},
    {Piece::TarnwickCost, Field::TarnwickTotalCostUsd, FixedFormat::TwoDecimals},
    {Piece::Overhead, Field::TarnwickOverheadPct, FixedFormat::SignedOneDecimal},
    {Piece::SavingsUsd, Field::CostSavingsUsd, FixedFormat::TwoDecimals},
    {Piece::SavingsPct, Field::CostSavingsPct, FixedFormat::OneDecimal},
}};

struct ConditionTraits {
    Condition condition;
    Field field;
};

constexpr std::array<ConditionTraits, 3> kConditionTraits{{
    {Condition::GpuDowngraded, Field::GpuDowngraded},
    {Condition::BaselineGpuTypeGiven, Field::BaselineGpuType},
    {Condition::OomRisk, Field::BaselineOomRisk},
}};

// Lookups index a table by the enumerator, so its rows must follow the enum order.
template <typename Traits, std::size_t Size, typename Key>
constexpr bool follows_enum(const std::array<Traits, Size>& table, Key Traits::*key) {
    for (std::size_t i = 0; i < Size; ++i) {
        if (static_cast<std::size_t>(table[i].*key) != i) {
            return false;
        }
    }
    return true;
}
static_assert(follows_enum(kPieceTraits, &PieceTraits::piece));
static_assert(follows_enum(kConditionTraits, &ConditionTraits::condition));
static_assert(static_cast<std::size_t>(Piece::SavingsPct) + 1 == kPieceTraits.size());
static_assert(static_cast<std::size_t>(Condition::OomRisk) + 1 == kConditionTraits.size());

const PieceTraits& traits_of(Piece piece) noexcept { return kPieceTraits[static_cast<std::size_t>(piece)]; }

// Non-ASCII characters spelled as code points, independent of the source charset.
constexpr std::u32string_view kRule = U"============================================================";
static_assert(kRule.size() == 60);
constexpr std::u32string_view kTimes = U"\u00D7 ";  // "× "
constexpr std::u32string_view kOomLine = U"    Status: \u26A0 OOM RISK \u2014 would need bigger GPU or smaller batch\n";
// Room for a report with the usual GPU names and amounts.
constexpr std::size_t kTypicalLength = 768;
constexpr std::u32string_view kSavingsLead = U"  \U0001F4B0 Total savings: $";

// "<indent>GPU: N× TYPE ($RATE/hr each)"
void append_gpu_line(std::u32string& out, FieldSource& source, std::u32string_view indent, Piece type, Piece rate) {
    out.append(indent);
    out.append(U"GPU: "sv);
    source.append(out, Piece::NumGpus);
    out.append(kTimes);
    source.append(out, type);
    out.append(U" ($"sv);
    source.append(out, rate);
    out.append(U"/hr each)\n"sv);
}

// Reads pieces straight from a ReportValues.
class ValuesSource final : public FieldSource {
public:
    explicit ValuesSource(const ReportValues& values) : values_(values) {}

    void append(std::u32string& out, Piece piece) override {
        switch (piece) {
            case Piece::NumGpus:
                append_integer(out, values_.num_gpus);
                return;
            case Piece::GpuType:
                append_utf8(out, values_.gpu_type);
                return;
            case Piece::BaselineGpuType:
                if (values_.baseline_gpu_type.has_value()) {
                    append_utf8(out, *values_.baseline_gpu_type);
                }
                return;
            default:
                append_fixed(out, number_of(piece), *piece_format(piece));
                return;
        }
    }

    bool holds(Condition condition) override {
        switch (condition) {
            case Condition::GpuDowngraded:
                return values_.gpu_downgraded;
            case Condition::BaselineGpuTypeGiven:
                return values_.baseline_gpu_type.has_value() && !values_.baseline_gpu_type->empty();
            case Condition::OomRisk:
                return values_.baseline_oom_risk;
        }
        throw std::logic_error("unknown condition");
    }

private:
    double number_of(Piece piece) const {
        switch (piece) {
            case Piece::TrainingHours:
                return values_.training_hours;
            case Piece::GpuHourlyRate:
                return values_.gpu_hourly_rate;
            case Piece::BaselineGpuHourlyRate:
                if (!values_.baseline_gpu_hourly_rate.has_value()) {
                    throw std::invalid_argument("baseline_gpu_hourly_rate is required when the baseline GPU is shown");
                }
                return *values_.baseline_gpu_hourly_rate;
            case Piece::BaselineVram:
                return values_.baseline_vram_gb;
            case Piece::BaselineCost:
                return values_.baseline_total_cost_usd;
            case Piece::TarnwickVram:
                return values_.tarnwick_vram_gb;
            case Piece::VramSavings:
                return values_.vram_savings_gb;
            case Piece::TarnwickCost:
                return values_.tarnwick_total_cost_usd;
            case Piece::Overhead:
                return values_.tarnwick_overhead_pct;
            case Piece::SavingsUsd:
                return values_.cost_savings_usd;
            case Piece::SavingsPct:
                return values_.cost_savings_pct;
            case Piece::NumGpus:
            case Piece::GpuType:
            case Piece::BaselineGpuType:
                break;
        }
        throw std::logic_error("piece has no numeric value");
    }

    const ReportValues& values_;
};

}  // namespace

std::optional<FixedFormat> piece_format(Piece piece) noexcept { return traits_of(piece).format; }

Field piece_field(Piece piece) noexcept { return traits_of(piece).field; }

Field condition_field(Condition condition) noexcept {
    return kConditionTraits[static_cast<std::size_t>(condition)].field;
}

void render_report(FieldSource& source, std::u32string& out) {
    out.reserve(out.size() + kTypicalLength);

    out.append(kRule);
    out.append(U"\n  Tarnwick Cost Attribution Report\n"sv);
    out.append(kRule);
    out.append(U"\n  Training duration: "sv);
    source.append(out, Piece::TrainingHours);
    out.append(U" hours\n"sv);

    // The baseline type is looked at only for a downgraded run.
    if (source.holds(Condition::GpuDowngraded) && source.holds(Condition::BaselineGpuTypeGiven)) {
        out.append(U"\n  Baseline (without Tarnwick):\n"sv);
        append_gpu_line(out, source, U"    "sv, Piece::BaselineGpuType, Piece::BaselineGpuHourlyRate);
        out.append(U"    VRAM needed: "sv);
    } else {
        out.append(U"\n"sv);
        append_gpu_line(out, source, U"  "sv, Piece::GpuType, Piece::GpuHourlyRate);
        out.append(U"\n  Without Tarnwick:\n    VRAM: "sv);
    }
    source.append(out, Piece::BaselineVram);
    out.append(U" GB\n    Cost: $"sv);
    source.append(out, Piece::BaselineCost);
    out.append(U"\n"sv);
    if (source.holds(Condition::OomRisk)) {
        out.append(kOomLine);
    }

    out.append(U"\n  With Tarnwick:\n"sv);
    if (source.holds(Condition::GpuDowngraded)) {
        append_gpu_line(out, source, U"    "sv, Piece::GpuType, Piece::GpuHourlyRate);
    }
    out.append(U"    VRAM: "sv);
    source.append(out, Piece::TarnwickVram);
    out.append(U" GB ("sv);
    source.append(out, Piece::VramSavings);
    out.append(U" GB saved)\n    Cost: $"sv);
    source.append(out, Piece::TarnwickCost);
    out.append(U"\n    Throughput overhead: "sv);
    source.append(out, Piece::Overhead);
    out.append(U"%\n\n"sv);
    out.append(kSavingsLead);
    source.append(out, Piece::SavingsUsd);
    out.append(U" ("sv);
    source.append(out, Piece::SavingsPct);
    out.append(U"%)\n"sv);
    out.append(kRule);
}

std::string render_report(const ReportValues& values) {
    ValuesSource source(values);
    std::u32string text;
    render_report(source, text);
    return utf8_from_utf32(text);
}

}  // namespace tarnwick::report
