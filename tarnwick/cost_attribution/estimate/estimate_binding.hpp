// estimate_savings as the host sees it.
#pragma once

#include <array>
#include <string_view>

#include "../binding/feature.hpp"
#include "../catalogue/gpu_catalogue.hpp"

namespace tarnwick {

// The texts the estimate interns and the defaults of its parameters.
inline constexpr auto kEstimateTexts = std::to_array<std::string_view>({
    // module-level names it reads
    "_min_sufficient_gpu",
    "CostTracker",
    // the methods it calls, and the keyword it passes
    "update_baseline_vram",
    "update_tarnwick_vram",
    "update_throughput_overhead",
    "report",
    "oom_risk",
    // parameter names
    "baseline_vram_gb",
    "tarnwick_vram_gb",
    "training_hours",
    "gpu_type",
    "num_gpus",
    "overhead_pct",
    "baseline_gpu_type",
});
inline constexpr auto kEstimateDefaults = std::to_array<DefaultValue>({
    kDefaultNone,
    default_integer(1),
    default_real(2.0),
    default_text(catalogue::kDefaultGpuType.data()),
});
inline constexpr const Vocabulary& estimate_vocabulary = vocabulary_of<kEstimateTexts, kEstimateDefaults>;

// Binds the built-in function estimate_savings.
void publish_estimate_savings();
void release_estimate_savings() noexcept;

// The estimate imports nothing.
inline constexpr Feature estimate_feature{estimate_vocabulary, {}, publish_estimate_savings, release_estimate_savings};

}  // namespace tarnwick
