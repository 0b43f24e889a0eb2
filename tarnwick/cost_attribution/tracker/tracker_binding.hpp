// CostTracker as the host sees it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string_view>

#include "../binding/binder.hpp"
#include "../binding/feature.hpp"
#include "../binding/host_values.hpp"
#include "../binding/owned_ref.hpp"
#include "../catalogue/gpu_catalogue.hpp"

namespace tarnwick {

// The texts the tracker interns and the defaults of its parameters.
inline constexpr auto kTrackerTexts = std::to_array<std::string_view>({
    // its attributes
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
    // module-level names it reads, and the methods it calls on them
    "logger",
    "warning",
    "time",
    "CostReport",
    // parameter names besides the attributes'
    "self",
    "custom_hourly_rate",
    "baseline_hourly_rate",
    "gb",
    "oom_risk",
    "percent",
    // the fixed pieces around the GPU type in the constructor's warnings
    "Unknown GPU type '",
    "'. Using default $2.00/hr. Set custom_hourly_rate for accurate costs.",
    "Unknown baseline GPU type '",
    "'. Using same rate as actual GPU.",
});
inline constexpr auto kTrackerDefaults = std::to_array<DefaultValue>({
    kDefaultNone,
    kDefaultFalse,
    default_integer(1),
    default_text(catalogue::kDefaultGpuType.data()),
});
inline constexpr const Vocabulary& tracker_vocabulary = vocabulary_of<kTrackerTexts, kTrackerDefaults>;

// The host modules the tracker reads: `logging`, from which set-up makes the
// module's logger that it warns on, and `time`, its clock.
inline constexpr auto kTrackerImports = std::to_array<HostImport>({{"logging"}, {"time"}});

// The tracker's attributes, read and written through the host's attribute
// protocol so that assigned values and subclasses are honoured.
namespace tracker_attribute {
inline constexpr AttributeName gpu_type(tracker_vocabulary, "gpu_type");
inline constexpr AttributeName num_gpus(tracker_vocabulary, "num_gpus");
inline constexpr AttributeName gpu_hourly_rate(tracker_vocabulary, "gpu_hourly_rate");
inline constexpr AttributeName baseline_gpu_type(tracker_vocabulary, "baseline_gpu_type");
inline constexpr AttributeName baseline_gpu_hourly_rate(tracker_vocabulary, "baseline_gpu_hourly_rate");
inline constexpr AttributeName start_time(tracker_vocabulary, "_start_time");
inline constexpr AttributeName end_time(tracker_vocabulary, "_end_time");
inline constexpr AttributeName baseline_vram_gb(tracker_vocabulary, "_baseline_vram_gb");
inline constexpr AttributeName tarnwick_vram_gb(tracker_vocabulary, "_tarnwick_vram_gb");
inline constexpr AttributeName throughput_overhead_pct(tracker_vocabulary, "_throughput_overhead_pct");
inline constexpr AttributeName oom_risk(tracker_vocabulary, "_oom_risk");
inline constexpr AttributeName training_hours(tracker_vocabulary, "training_hours");
}  // namespace tracker_attribute

// The body of CostTracker.report: a new CostReport priced from the tracker.
OwnedRef tracker_report(PyObject* tracker);

// cls(gpu_type=..., num_gpus=..., baseline_gpu_type=...) by the body of
// __init__ itself, when `cls` is CostTracker unchanged since set-up (so that
// __init__ is the module's own): a new reference, with `no_host_code` true
// when the construction ran none (the class is then unchanged still). An
// empty handle, having done nothing, for any other class. The arguments must
// be an exact str, an exact int and an exact str. Throws HostError.
OwnedRef new_tracker_directly(PyObject* cls, PyObject* gpu_type, PyObject* num_gpus, PyObject* baseline_gpu_type,
                              bool& no_host_code);

// The bodies of update_baseline_vram, update_tarnwick_vram and
// update_throughput_overhead, in that order, for a tracker made by
// new_tracker_directly with no host code run since: the methods its class
// resolves to are then the module's own. The amounts are exact floats.
void update_measurements_directly(PyObject* tracker, PyObject* baseline_vram_gb, bool oom_risk,
                                  PyObject* tarnwick_vram_gb, PyObject* overhead_pct);

// Builds the class CostTracker and binds it.
void publish_cost_tracker();
void release_cost_tracker() noexcept;

inline constexpr Feature tracker_feature{tracker_vocabulary, kTrackerImports, publish_cost_tracker,
                                         release_cost_tracker};

}  // namespace tarnwick
