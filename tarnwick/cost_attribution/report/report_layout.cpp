// The report layout, written once and fed by any PieceSource (host record or plain values).
#include "report/report_layout.hpp"

#include "report/utf.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace tarnwick::report {

using namespace std::string_view_literals;

namespace {

struct PieceTraits {
    Piece piece;
    std::string_view field;
    std::optional<FixedFormat> format;
};

constexpr std::array<PieceTraits, 14> kPieceTraits{{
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
}};

// Lookups index the table by the enumerator, so its rows must follow the enum order.
constexpr bool table_follows_enum() {
    for (std::size_t i = 0; i < kPieceTraits.size(); ++i) {
        if (static_cast<std::size_t>(kPieceTraits[i].piece) != i) {
            return false;
        }
    }
    return true;
}
static_assert(table_follows_enum());

const PieceTraits& traits_of(Piece piece) noexcept {
    return kPieceTraits[static_cast<std::size_t>(piece)];
}

// Non-ASCII characters spelled as code points, independent of the source charset.
constexpr std::u32string_view kRule = U"============================================================";
static_assert(kRule.size() == 60);
constexpr std::u32string_view kTimes = U"\u00D7 ";  // "× "
constexpr std::u32string_view kOomLine =
    U"    Status: \u26A0 OOM RISK \u2014 would need bigger GPU or smaller batch\n";
// Room for a report with the usual GPU names and amounts.
constexpr std::size_t kTypicalLength = 768;
constexpr std::u32string_view kSavingsLead = U"  \U0001F4B0 Total savings: $";

// "<indent>GPU: N× TYPE ($RATE/hr each)"
void append_gpu_line(std::u32string& out, PieceSource& source, std::u32string_view indent, Piece type,
                     Piece rate) {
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
class ValuesSource final : public PieceSource {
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

private:
    double number_of(Piece piece) const {
        switch (piece) {
        case Piece::TrainingHours:
            return values_.training_hours;
        case Piece::GpuHourlyRate:
            return values_.gpu_hourly_rate;
        case Piece::BaselineGpuHourlyRate:
            if (!values_.baseline_gpu_hourly_rate.has_value()) {
                throw std::invalid_argument(
                    "baseline_gpu_hourly_rate is required when the baseline GPU is shown");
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

std::optional<FixedFormat> piece_format(Piece piece) noexcept {
    return traits_of(piece).format;
}

std::string_view piece_field(Piece piece) noexcept {
    return traits_of(piece).field;
}

void render_report(const LayoutChoice& choice, PieceSource& source, std::u32string& out) {
    out.reserve(out.size() + kTypicalLength);

    out.append(kRule);
    out.append(U"\n  Tarnwick Cost Attribution Report\n"sv);
    out.append(kRule);
    out.append(U"\n  Training duration: "sv);
    source.append(out, Piece::TrainingHours);
    out.append(U" hours\n"sv);

    if (choice.baseline_block) {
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
    if (choice.oom_risk) {
        out.append(kOomLine);
    }

    out.append(U"\n  With Tarnwick:\n"sv);
    if (choice.gpu_downgraded) {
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
    const bool baseline_block = values.gpu_downgraded && values.baseline_gpu_type.has_value() &&
                                !values.baseline_gpu_type->empty();
    const LayoutChoice choice{values.gpu_downgraded, baseline_block, values.baseline_oom_risk};
    ValuesSource source(values);
    std::u32string text;
    render_report(choice, source, text);
    return utf8_from_utf32(text);
}

}  // namespace tarnwick::report
