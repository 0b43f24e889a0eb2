// The fixed-layout cost attribution report: which pieces it shows, in what order, in what format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report/number_format.hpp"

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

// How a piece is shown: a fixed-point format, or std::nullopt for plain text
// (NumGpus, GpuType, BaselineGpuType).
std::optional<FixedFormat> piece_format(Piece piece) noexcept;

// The name of the record field a piece shows.
std::string_view piece_field(Piece piece) noexcept;

// Which optional blocks the report shows.
struct LayoutChoice {
    bool gpu_downgraded;  // truth value of the record's gpu_downgraded
    bool baseline_block;  // gpu_downgraded and baseline_gpu_type is a non-empty text
    bool oom_risk;        // truth value of baseline_oom_risk
};

// Supplies each piece's text on demand. May throw; render_report then lets the
// exception through and produces nothing.
class PieceSource {
public:
    virtual ~PieceSource() = default;
    virtual void append(std::u32string& out, Piece piece) = 0;
};

// Renders the report, asking `source` for the pieces in the order they appear in
// the text, and only for the pieces the chosen layout shows.
// The text is UTF-32, the widest storage the host's str needs for it (the
// report always holds U+1F4B0), so that it reaches the host without decoding.
// It is appended to `out`, so that a caller can keep one buffer between reports.
void render_report(const LayoutChoice& choice, PieceSource& source, std::u32string& out);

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

// Renders the report from plain values, as UTF-8 (the GPU type names are UTF-8 too). Throws std::invalid_argument when the
// baseline block is shown but baseline_gpu_hourly_rate is empty.
std::string render_report(const ReportValues& values);

}  // namespace tarnwick::report
