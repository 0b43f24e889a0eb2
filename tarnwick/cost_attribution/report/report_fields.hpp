// The fields of a cost report, in declaration order, with their annotations.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::report {

struct ReportField {
    std::string_view name;
    std::string_view annotation;
};

inline constexpr std::array<ReportField, 16> kReportFields{{
    {"training_hours", "float"},
    {"num_gpus", "int"},
    {"gpu_type", "str"},
    {"gpu_hourly_rate", "float"},
    {"baseline_total_cost_usd", "float"},
    {"baseline_vram_gb", "float"},
    {"baseline_oom_risk", "bool"},
    {"tarnwick_total_cost_usd", "float"},
    {"tarnwick_vram_gb", "float"},
    {"tarnwick_overhead_pct", "float"},
    {"cost_savings_usd", "float"},
    {"cost_savings_pct", "float"},
    {"vram_savings_gb", "float"},
    {"baseline_gpu_type", "Optional[str]"},
    {"baseline_gpu_hourly_rate", "Optional[float]"},
    {"gpu_downgraded", "bool"},
}};

// The position of a field by name; the size of the table when there is none.
constexpr std::size_t report_field_index(std::string_view name) {
    for (std::size_t index = 0; index < kReportFields.size(); ++index) {
        if (kReportFields[index].name == name) {
            return index;
        }
    }
    return kReportFields.size();
}

}  // namespace tarnwick::report
