// CostTracker as the host sees it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../binding/binder.hpp"
#include "../binding/host_values.hpp"
#include "../binding/owned_ref.hpp"

namespace tarnwick {

// The tracker's attributes, read and written through the host's attribute
// protocol so that assigned values and subclasses are honoured.
namespace tracker_attribute {
inline constexpr AttributeName gpu_type("gpu_type");
inline constexpr AttributeName num_gpus("num_gpus");
inline constexpr AttributeName gpu_hourly_rate("gpu_hourly_rate");
inline constexpr AttributeName baseline_gpu_type("baseline_gpu_type");
inline constexpr AttributeName baseline_gpu_hourly_rate("baseline_gpu_hourly_rate");
inline constexpr AttributeName start_time("_start_time");
inline constexpr AttributeName end_time("_end_time");
inline constexpr AttributeName baseline_vram_gb("_baseline_vram_gb");
inline constexpr AttributeName tarnwick_vram_gb("_tarnwick_vram_gb");
inline constexpr AttributeName throughput_overhead_pct("_throughput_overhead_pct");
inline constexpr AttributeName oom_risk("_oom_risk");
inline constexpr AttributeName training_hours("training_hours");
}  // namespace tracker_attribute

// The body of CostTracker.report: a new CostReport priced from the tracker.
OwnedRef tracker_report(PyObject* tracker);

// Builds the class CostTracker and binds it.
void publish_cost_tracker();

}  // namespace tarnwick
