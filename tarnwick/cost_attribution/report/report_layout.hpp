// The fixed-layout cost attribution report: which pieces it shows, in what order, in what format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report/number_format.hpp"
#include "report/report_fields.hpp"

namespace tarnwick::report {

// The variable parts of the report text.
enum class Piece {
    TrainingHours,
    NumGpus,
    GpuType,
    GpuHourlyRate,
    BaselineGpuType,
    BaselineGpuHourlyRate,
    BaselineVram,
    BaselineCost,
    TarnwickVram,
    VramSavings,
    TarnwickCost,
    Overhead,
    SavingsUsd,
    SavingsPct,
};

// The tests that choose lines: each is the truth value of one field.
enum class Condition {
    GpuDowngraded,         // the baseline block and the Tarnwick section's GPU line
    BaselineGpuTypeGiven,  // the baseline block, asked only once GpuDowngraded holds
    OomRisk,               // the status line
};

// How a piece is shown: a fixed-point format, or std::nullopt for plain text
// (NumGpus, GpuType, BaselineGpuType).
std::optional<FixedFormat> piece_format(Piece piece) noexcept;

// The record field a piece shows.
Field piece_field(Piece piece) noexcept;

// The record field a condition tests.
Field condition_field(Condition condition) noexcept;

// Supplies the record's fields as the text reaches them: each piece's text
// and each condition's truth value. May throw; render_report then lets the
// exception through and produces nothing.
class FieldSource {
public:
    virtual ~FieldSource() = default;
    virtual void append(std::u32string& out, Piece piece) = 0;
    virtual bool holds(Condition condition) = 0;
};

// Renders the report, asking `source` for the pieces and conditions in the
// order they appear in the text (each line's pieces left to right, each
// condition where the text reaches the line it decides), and only for the
// pieces the chosen lines show.
// The text is UTF-32, the widest storage the host's str needs for it (the
// report always holds U+1F4B0), so that it reaches the host without decoding.
// It is appended to `out`, so that a caller can keep one buffer between reports.
void render_report(FieldSource& source, std::u32string& out);

// The record's field values, for rendering without a host.
struct ReportValues {
    double training_hours;
    long long num_gpus;
    std::string gpu_type;
    double gpu_hourly_rate;
    double baseline_total_cost_usd;
    double baseline_vram_gb;
    bool baseline_oom_risk;
    double tarnwick_total_cost_usd;
    double tarnwick_vram_gb;
    double tarnwick_overhead_pct;
    double cost_savings_usd;
    double cost_savings_pct;
    double vram_savings_gb;
    std::optional<std::string> baseline_gpu_type;
    std::optional<double> baseline_gpu_hourly_rate;
    bool gpu_downgraded;
};

// Renders the report from plain values, as UTF-8 (the GPU type names are UTF-8 too). Throws std::invalid_argument when
// the baseline block is shown but baseline_gpu_hourly_rate is empty.
std::string render_report(const ReportValues& values);

}  // namespace tarnwick::report
