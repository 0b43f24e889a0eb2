// The fields of a cost report, in declaration order, with their annotations.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::report {

// One enumerator per field, in declaration order: code names a field by
// enumerator, so a misspelt field does not compile.
enum class Field {
    TrainingHours,
    NumGpus,
    GpuType,
    GpuHourlyRate,
    BaselineTotalCostUsd,
    BaselineVramGb,
    BaselineOomRisk,
    TarnwickTotalCostUsd,
    TarnwickVramGb,
    TarnwickOverheadPct,
    CostSavingsUsd,
    CostSavingsPct,
    VramSavingsGb,
    BaselineGpuType,
    BaselineGpuHourlyRate,
    GpuDowngraded,
};

struct ReportField {
    Field field;
    std::string_view name;
    std::string_view annotation;
};

inline constexpr std::array<ReportField, 16> kReportFields{{
    {Field::TrainingHours, "training_hours", "float"},
    {Field::NumGpus, "num_gpus", "int"},
    {Field::GpuType, "gpu_type", "str"},
    {Field::GpuHourlyRate, "gpu_hourly_rate", "float"},
    {Field::BaselineTotalCostUsd, "baseline_total_cost_usd", "float"},
    {Field::BaselineVramGb, "baseline_vram_gb", "float"},
    {Field::BaselineOomRisk, "baseline_oom_risk", "bool"},
    {Field::TarnwickTotalCostUsd, "tarnwick_total_cost_usd", "float"},
    {Field::TarnwickVramGb, "tarnwick_vram_gb", "float"},
    {Field::TarnwickOverheadPct, "tarnwick_overhead_pct", "float"},
    {Field::CostSavingsUsd, "cost_savings_usd", "float"},
    {Field::CostSavingsPct, "cost_savings_pct", "float"},
    {Field::VramSavingsGb, "vram_savings_gb", "float"},
    {Field::BaselineGpuType, "baseline_gpu_type", "Optional[str]"},
    {Field::BaselineGpuHourlyRate, "baseline_gpu_hourly_rate", "Optional[float]"},
    {Field::GpuDowngraded, "gpu_downgraded", "bool"},
}};

// The field's position in declaration order, which indexes kReportFields.
constexpr std::size_t field_index(Field field) noexcept { return static_cast<std::size_t>(field); }

namespace detail {
constexpr bool fields_follow_enum() {
    for (std::size_t index = 0; index < kReportFields.size(); ++index) {
        if (field_index(kReportFields[index].field) != index) {
            return false;
        }
    }
    return true;
}
}  // namespace detail

// Every enumerator indexes its own row, and the last one is the last row.
static_assert(detail::fields_follow_enum());
static_assert(field_index(Field::GpuDowngraded) + 1 == kReportFields.size());

constexpr std::string_view field_name(Field field) noexcept { return kReportFields[field_index(field)].name; }

}  // namespace tarnwick::report
