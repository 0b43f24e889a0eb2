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
extern AttributeName gpu_type;
extern AttributeName num_gpus;
extern AttributeName gpu_hourly_rate;
extern AttributeName baseline_gpu_type;
extern AttributeName baseline_gpu_hourly_rate;
extern AttributeName start_time;
extern AttributeName end_time;
extern AttributeName baseline_vram_gb;
extern AttributeName tarnwick_vram_gb;
extern AttributeName throughput_overhead_pct;
extern AttributeName oom_risk;
extern AttributeName training_hours;
}  // namespace tracker_attribute

// The body of CostTracker.report: a new CostReport priced from the tracker.
OwnedRef tracker_report(PyObject* tracker);

// Builds the class CostTracker and binds it.
void publish_cost_tracker();

}  // namespace tarnwick
