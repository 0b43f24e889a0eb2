// The constant data of every host object that set-up makes once and the
// module state then holds: the texts the binding interns (attribute, keyword
// and parameter names, fixed pieces of messages) and the parameters' default
// values. Code names one by its text or value, checked against these lists
// while the module is compiled; at run time it is an index into the state.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "../catalogue/gpu_catalogue.hpp"
#include "../report/report_fields.hpp"
#include "signature_table.hpp"

namespace tarnwick {

namespace constant_objects_detail {
// Written once here; the record's field names join them below.
inline constexpr std::string_view kListedTexts[] = {
    // module-level names the callables read, and what set-up imports
    "logging",
    "logger",
    "time",
    "dataclass",
    "__name__",
    "__builtins__",
    "__init__",
    "CostTracker",
    "CostReport",
    "_min_sufficient_gpu",
    "GPU_HOURLY_COSTS",
    "GPU_VRAM_CAPACITY",
    // methods the callables call
    "get",
    "items",
    "sort",
    "key",
    "warning",
    "update_baseline_vram",
    "update_tarnwick_vram",
    "update_throughput_overhead",
    "report",
    // the tracker's attributes
    "gpu_type",
    "num_gpus",
    "gpu_hourly_rate",
    "baseline_gpu_type",
    "baseline_gpu_hourly_rate",
    "_start_time",
    "_end_time",
    "_baseline_vram_gb",
    "_tarnwick_vram_gb",
    "_throughput_overhead_pct",
    "_oom_risk",
    "training_hours",
    // parameter names
    "self",
    "custom_hourly_rate",
    "baseline_hourly_rate",
    "gb",
    "oom_risk",
    "percent",
    "x",
    "required_vram_gb",
    "baseline_vram_gb",
    "tarnwick_vram_gb",
    "overhead_pct",
    // the fixed pieces around the GPU type in the tracker's warnings
    "Unknown GPU type '",
    "'. Using default $2.00/hr. Set custom_hourly_rate for accurate costs.",
    "Unknown baseline GPU type '",
    "'. Using same rate as actual GPU.",
};

consteval std::array<std::string_view, std::size(kListedTexts) + report::kReportFields.size()> all_texts() {
    std::array<std::string_view, std::size(kListedTexts) + report::kReportFields.size()> texts{};
    std::size_t at = 0;
    for (std::string_view text : kListedTexts) {
        texts[at++] = text;
    }
    for (const report::ReportField& field : report::kReportFields) {
        texts[at++] = field.name;
    }
    return texts;
}

inline constexpr auto kAllTexts = all_texts();

consteval std::size_t distinct_text_count() {
    std::size_t count = 0;
    for (std::size_t index = 0; index < kAllTexts.size(); ++index) {
        bool earlier = false;
        for (std::size_t before = 0; before < index; ++before) {
            earlier = earlier || kAllTexts[before] == kAllTexts[index];
        }
        count += earlier ? 0 : 1;
    }
    return count;
}

// Neither is defined nor constexpr: a look-up that reaches one stops the
// compilation, and the compiler's message names the fault.
void text_missing_from_the_interned_texts();
void default_missing_from_the_default_values();

constexpr bool same_default(const DefaultValue& left, const DefaultValue& right) {
    const bool same_text = left.text == nullptr || right.text == nullptr
                               ? left.text == right.text
                               : std::string_view(left.text) == std::string_view(right.text);
    return left.kind == right.kind && left.integer == right.integer && left.real == right.real && same_text;
}
}  // namespace constant_objects_detail

// Every interned text, each once.
inline constexpr auto kInternedTexts = [] {
    using constant_objects_detail::kAllTexts;
    std::array<std::string_view, constant_objects_detail::distinct_text_count()> texts{};
    std::size_t count = 0;
    for (std::string_view text : kAllTexts) {
        bool listed = false;
        for (std::size_t index = 0; index < count; ++index) {
            listed = listed || texts[index] == text;
        }
        if (!listed) {
            texts[count++] = text;
        }
    }
    return texts;
}();

// The index of `text` in kInternedTexts. Every caller runs while compiling,
// where a text not listed stops the compiler.
constexpr std::size_t interned_text_id(std::string_view text) {
    for (std::size_t index = 0; index < kInternedTexts.size(); ++index) {
        if (kInternedTexts[index] == text) {
            return index;
        }
    }
    constant_objects_detail::text_missing_from_the_interned_texts();
    return 0;
}

// Every default value a parameter has, each once.
inline constexpr DefaultValue kDefaultValues[] = {
    kDefaultNone, kDefaultFalse, default_integer(1), default_real(2.0), default_text(catalogue::kDefaultGpuType.data()),
};

static_assert(
    [] {
        for (const DefaultValue& fallback : kDefaultValues) {
            if (fallback.kind == DefaultValue::Kind::Required) {
                return false;
            }
        }
        return true;
    }(),
    "every listed default value is one");

// Stands for "no default" where a required parameter's index would be.
inline constexpr std::size_t kNoDefault = std::size(kDefaultValues);

// The index of `fallback` in kDefaultValues, or kNoDefault for a required
// parameter. Every caller runs while compiling, where a default not listed
// stops the compiler.
constexpr std::size_t default_value_id(const DefaultValue& fallback) {
    if (fallback.kind == DefaultValue::Kind::Required) {
        return kNoDefault;
    }
    for (std::size_t index = 0; index < std::size(kDefaultValues); ++index) {
        if (constant_objects_detail::same_default(kDefaultValues[index], fallback)) {
            return index;
        }
    }
    constant_objects_detail::default_missing_from_the_default_values();
    return kNoDefault;
}

}  // namespace tarnwick
